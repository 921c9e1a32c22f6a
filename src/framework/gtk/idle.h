#pragma once

// Work for the main loop once it is idle. Private to framework/gtk.

#include <utility>

#include <glib.h>

namespace zelmar::framework::gtk {

// Runs `work` once from the default main context at the default priority
// (from any thread); `work` is destroyed after it ran, or with the context.
// What it must not keep alive it holds weakly.
template <class Work>
void run_when_idle(Work work)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace zelmar::framework::gtk
