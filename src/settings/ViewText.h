#pragma once

// Small text rules shared by the settings views.

#include <exception>
#include <string>
#include <string_view>

namespace kestrovel::viewtext {

// Every word's first letter upper case, the other letters lower case.
std::string capitalizedWords(std::string_view text);
// What a failure says to the user: a component error's own words, another
// exception's message, else the generic words.
std::string failureDescription(std::exception_ptr failure);
// "<count> <word>" with an "s" appended unless the count is 1.
std::string counted(long long count, std::string_view word);

} // namespace kestrovel::viewtext
