#pragma once

// How the settings models move work off the UI thread and their results back
// onto it. The models never block the thread they are called on: every read
// of a source, the store or the network goes to `background`, and every
// published change arrives through `ui`.

#include <functional>
#include <memory>

namespace kestrovel {

struct ViewDispatch {
    using Task = std::function<void()>;
    std::function<void(Task)> background;
    std::function<void(Task)> ui;
};

// A model's liveness, checked on the UI thread by results that arrive after
// the view that owned the model has gone.
class Liveness {
public:
    Liveness() : m_token(std::make_shared<int>(0)) {}
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;
    std::weak_ptr<int> watch() const { return m_token; }

private:
    std::shared_ptr<int> m_token;
};

} // namespace kestrovel
