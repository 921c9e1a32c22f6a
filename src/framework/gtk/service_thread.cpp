/*
 * Runs a GLib main loop on a thread of its own, with a context of its own. post wraps a callback
 * in a heap-held std::function, attaches it to that context as an idle source, and deletes it when
 * the source is dropped. run posts the same way and blocks on a promise until the callback has
 * finished. The constructor returns only after the thread has pushed the context as its thread
 * default, and the destructor queues a quit behind earlier work before joining.
 */
#include "framework/gtk/service_thread.h"

#include <future>
#include <memory>

namespace zelmar::framework::gtk {

namespace {

gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

ServiceThread::ServiceThread(const char* name)
    : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE))
{
    std::promise<void> started;
    auto running = started.get_future();
    m_thread = std::thread([this, name, &started] {
        pthread_setname_np(pthread_self(), name);
        g_main_context_push_thread_default(m_context);
        started.set_value();
        g_main_loop_run(m_loop);
        // Work posted while the loop ended still runs, so that no answer is lost.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
    });
    // Waiting here makes the context the thread default before any caller can post work to it.
    running.wait();
}

ServiceThread::~ServiceThread()
{
    post([this] { g_main_loop_quit(m_loop); });
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void ServiceThread::post(std::function<void()> fn)
{
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

void ServiceThread::run(const std::function<void()>& fn)
{
    // Called on the thread itself, run calls fn directly. Posting and then waiting there would
    // block the very loop that has to run the posted work.
    if (on_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds only because run waits below until this lambda has finished.
    post([&] {
        fn();
        done.set_value();
    });
    finished.wait();
}

}  // namespace zelmar::framework::gtk
