#pragma once

// The two text tables of the program's own controls, each entry in Dutch,
// French and English: the messages (tray status lines, card-read and print
// outcomes, the unpair confirmation) and the menu and tray labels. Texts are
// constants that live as long as the program; lookups copy nothing, never
// fail, and may run on any thread. Log records and command errors are not
// translated.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/i18n/lang.h"

namespace zelmar::i18n {

// The numbers are fixed: each is the row of its table.
enum class Msg : std::uint8_t {
    NotPaired,
    PairedAs,
    Revoked,
    NoReader,
    ReaderReady,
    NoPrinter,
    PrinterName,
    Printed,
    PrintFailed,
    NoReadYet,
    SendingRead,
    EidRecorded,
    AlreadyReadToday,
    NoAppointmentToday,
    CardReadRecorded,
    CardReadAlreadyToday,
    CardReadNoSession,
    RefusedByService,
    ChipUnreadable,
    NotBelgianEid,
    ServiceUnreachable,
    CardButNotPaired,
    UnpairItem,
    UnpairQuestion,
    OpenLog,
    PairItem,
    Cancel,
    // The pairing line while the computer is paired but its name is not
    // known yet (before the first pairing check has answered).
    Paired,
};
inline constexpr std::size_t msg_count = 28;

enum class UiLabel : std::uint8_t {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    File,
    NewWindow,
    Print,
    CloseWindow,
    Edit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    View,
    ReloadPage,
    Back,
    Forward,
    ActualSize,
    ZoomIn,
    ZoomOut,
    FullScreen,
    Window,
    Minimize,
    ZoomWindow,
    BringAllToFront,
    Help,
    AppHelp,
    OpenApp,
    OpenWindowAtLogin,
    SpellingAndGrammar,
    ShowSpellingAndGrammar,
    CheckDocumentNow,
    CheckSpellingWhileTyping,
    CheckGrammarWithSpelling,
    CorrectSpellingAutomatically,
    DownloadingVersion,
    RestartToUpdate,
    InstallingUpdate,
};
inline constexpr std::size_t ui_label_count = 42;

std::string_view translate(Lang lang, Msg msg);
std::string_view ui_text(Lang lang, UiLabel label);

// One placeholder and its value; the name is written without braces.
struct Placeholder {
    std::string_view name;
    std::string_view value;
};

// Replaces every "{name}" of each pair in turn, left to right without
// overlaps. A value is inserted as it is and not scanned by its own pair, but
// a later pair works on the text that the earlier ones left. A placeholder
// that no pair names stays, braces and all.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> pairs);
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs);

}  // namespace zelmar::i18n
