/*
 * Keeps one shared object per type behind a mutex. insert refuses a type that is already present,
 * and find returns null when a type is absent. clear swaps the whole map out, so the objects'
 * destructors run after the lock is released. missing aborts the process and names the type.
 */
#include "framework/state.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

namespace zelmar::framework {

std::string type_name(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle allocates its buffer with malloc, so the buffer goes back through std::free;
    // on a nonzero status the mangled name is returned as it is.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value)
{
    std::shared_ptr<void> refused;
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_objects.try_emplace(type, value);
    if (!inserted)
        refused = std::move(value);  // destroyed after the lock is released
    return inserted;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(type);
    return it == m_objects.end() ? nullptr : it->second;
}

void StateRegistry::clear()
{
    std::unordered_map<std::type_index, std::shared_ptr<void>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_objects);
    }
}

void StateRegistry::missing(const std::type_info& type)
{
    std::fprintf(stderr, "state() called before manage() for %s\n", type_name(type).c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace zelmar::framework
