#pragma once

// Recording fakes of the framework's plug-in services: dialogs, toasts and
// the opener. Each records what it was asked and answers as scripted.

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/services.h"

namespace zelmar::fakes {

class FakeDialogs final : public framework::Dialogs {
public:
    struct Shown {
        framework::MessageDialog dialog;
        std::function<void(bool)> answer;
    };

    // Answers given at once, in order, on a thread of their own (as the
    // desktop's dialog service does); when empty, the dialog waits in
    // `waiting` until the test calls answer_next().
    std::deque<bool> answers;

    void show_message(framework::MessageDialog dialog, std::function<void(bool ok)> answer) override
    {
        std::unique_lock lock(m_mutex);
        shown.push_back(dialog);
        if (answers.empty()) {
            waiting.push_back({std::move(dialog), std::move(answer)});
            return;
        }
        bool ok = answers.front();
        answers.pop_front();
        lock.unlock();
        std::thread([answer = std::move(answer), ok] { answer(ok); }).join();
    }

    // Answers the oldest waiting dialog, on a thread of its own; false when none waits.
    bool answer_next(bool ok)
    {
        std::unique_lock lock(m_mutex);
        if (waiting.empty())
            return false;
        auto next = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        std::thread([answer = std::move(next.answer), ok] { answer(ok); }).join();
        return true;
    }

    std::vector<framework::MessageDialog> shown;
    std::deque<Shown> waiting;

private:
    std::mutex m_mutex;
};

class FakeToasts final : public framework::Toasts {
public:
    // When set, show() fails with this text.
    std::optional<std::string> failure;
    std::vector<framework::Toast> shown;

    Status show(const framework::Toast& toast) override
    {
        std::lock_guard lock(m_mutex);
        if (failure)
            return fail(*failure);
        shown.push_back(toast);
        return ok();
    }

    void on_action(std::function<void(const framework::ToastActivation&)> handler) override
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }

    // The user acts on a toast; the handler runs on a thread of its own.
    // False when no handler is registered.
    bool activate(framework::ToastActivation activation)
    {
        std::function<void(const framework::ToastActivation&)> handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_handler;
        }
        if (!handler)
            return false;
        std::thread([&] { handler(activation); }).join();
        return true;
    }

    bool has_handler()
    {
        std::lock_guard lock(m_mutex);
        return static_cast<bool>(m_handler);
    }

private:
    std::mutex m_mutex;
    std::function<void(const framework::ToastActivation&)> m_handler;
};

class FakeOpener final : public framework::Opener {
public:
    std::optional<std::string> failure;  // every call fails with it when set
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;

    Status open_url(std::string_view url) override
    {
        std::lock_guard lock(m_mutex);
        if (failure)
            return fail(*failure);
        opened.emplace_back(url);
        return ok();
    }

    // Answers at once, on the calling thread.
    void reveal(const std::filesystem::path& file, std::function<void(Status)> done) override
    {
        std::unique_lock lock(m_mutex);
        Status outcome = failure ? Status(fail(*failure)) : ok();
        if (!failure)
            revealed.push_back(file);
        lock.unlock();
        done(std::move(outcome));
    }

private:
    std::mutex m_mutex;
};

}  // namespace zelmar::fakes
