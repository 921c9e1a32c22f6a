// Message dialogs: a GtkMessageDialog without a parent, made and shown on the
// GTK main thread; its answer goes to a thread of the service.

#include <atomic>
#include <memory>

#include <gtk/gtk.h>

#include "framework/gtk/desktop_services.h"
#include "framework/gtk/service_thread.h"

namespace zelmar::framework::gtk {

namespace {

struct DialogJob {
    MessageDialog dialog;
    std::function<void(bool ok)> answer;
    std::shared_ptr<ServiceThread> answers;
    bool answered = false;

    void give(bool ok)
    {
        if (answered)
            return;
        answered = true;
        answers->post([answer = std::move(answer), ok] { answer(ok); });
    }
};

GtkMessageType message_type(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer data)
{
    static_cast<DialogJob*>(data)->give(response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes without an answer (the program ends) answers Cancel.
void on_destroy(GtkWidget*, gpointer data)
{
    static_cast<DialogJob*>(data)->give(false);
}

gboolean show_now(gpointer data)
{
    auto* job = static_cast<DialogJob*>(data);
    const MessageDialog& spec = job->dialog;
    // "%s": the message is text, never a format.
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, message_type(spec.kind), GTK_BUTTONS_NONE, "%s",
                                               spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), spec.title.c_str());
    if (spec.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(widget), spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), spec.ok_label.c_str(), GTK_RESPONSE_OK);
    // Enter must not confirm a question by accident.
    gtk_dialog_set_default_response(GTK_DIALOG(widget), spec.cancel_label ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    g_object_set_data_full(G_OBJECT(widget), "zelmar-dialog", job, [](gpointer owned) { delete static_cast<DialogJob*>(owned); });
    g_signal_connect(widget, "response", G_CALLBACK(on_response), job);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), job);
    gtk_widget_show(widget);
    gtk_window_present(GTK_WINDOW(widget));
    return G_SOURCE_REMOVE;
}

class GtkDialogs final : public Dialogs {
public:
    void show_message(MessageDialog dialog, std::function<void(bool ok)> answer) override
    {
        auto* job = new DialogJob{std::move(dialog), std::move(answer), m_answers};
        // GTK lives in the default main context; from the main thread this
        // runs at once, from another it is queued there.
        g_main_context_invoke(nullptr, show_now, job);
    }

private:
    std::shared_ptr<ServiceThread> m_answers = std::make_shared<ServiceThread>("zelmar-dialogs");
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs()
{
    return std::make_shared<GtkDialogs>();
}

}  // namespace zelmar::framework::gtk
