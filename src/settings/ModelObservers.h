#pragma once

// The change notice of a settings view model: views register once, and the
// model tells them after each change, on the UI thread.

#include <functional>
#include <utility>
#include <vector>

namespace kestrovel {

class ModelObservers {
public:
    using Observer = std::function<void()>;

    void addObserver(Observer observer) { m_observers.push_back(std::move(observer)); }

protected:
    void changed() const {
        for (const auto& observer : m_observers)
            observer();
    }

private:
    std::vector<Observer> m_observers;
};

} // namespace kestrovel
