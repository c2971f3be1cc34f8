#pragma once

// Whole-body coding with the shared coders: encode throws JSONEncodingError,
// decode throws JSONDecodingError for any fault anywhere in the body.

#include "foundation/JSONCoders.h"

#include <string>
#include <string_view>

namespace kestrovel {

template <class T> std::string encodeBody(const T& value) {
    return JSONCoders::encode(Json(value));
}

template <class T> T decodeBody(std::string_view bytes) {
    Json j = JSONCoders::decode(bytes);
    T out;
    from_json(j, out);
    return out;
}

} // namespace kestrovel
