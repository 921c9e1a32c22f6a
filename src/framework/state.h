#pragma once

// The application's state objects, one per type. Subsystems register their
// shared objects once at start-up and look them up from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace zelmar::framework {

// The readable name of a type ("zelmar::windows::Zoom"), for messages.
std::string type_name(const std::type_info& type);

class StateRegistry {
public:
    // Registers value under T. A second registration of T is refused (false)
    // and the offered value is dropped; the first one stays.
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        return insert(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }

    // The object registered under T. A missing T is a program bug: the
    // process aborts with a message that names the type.
    template <class T>
    std::shared_ptr<T> state() const
    {
        auto found = find(typeid(T));
        if (!found)
            missing(typeid(T));
        return std::static_pointer_cast<T>(std::move(found));
    }

    // The object registered under T, or null.
    template <class T>
    std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(find(typeid(T)));
    }

    // Drops every object (the application is going away); references held
    // elsewhere keep their objects alive.
    void clear();

private:
    bool insert(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> find(std::type_index type) const;
    [[noreturn]] static void missing(const std::type_info& type);

    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_objects;
};

}  // namespace zelmar::framework
