/*
 * Holds two fixed tables of texts, one row per Msg or UiLabel value and one column per Lang, and
 * answers lookups by indexing them with the enum numbers directly. Compile-time checks tie each
 * table's length to its enum's last member and reject any empty cell, so a key added without its
 * three texts stops the build. fill_placeholders then puts named values into a looked-up text; the
 * tables themselves never change.
 */
#include "core/i18n/texts.h"

#include <array>

namespace zelmar::i18n {
namespace {

// One row per key, the columns in the order of Lang: Dutch, French, English.
// The ellipsis is the one character U+2026, apostrophes are ASCII, French puts
// an ordinary space before ":", ";" and "?" and inside the guillemets, and
// accented letters are precomposed.
using Row = std::array<std::string_view, 3>;

// The rows must follow the order of Msg exactly, because translate indexes by the enum's number
// and only the key comments tie a row to its member. A row put out of place shifts every later
// text, and no check catches it. With the size fixed at msg_count, an extra row fails to compile,
// and a missing row leaves an empty row at the end, which all_filled rejects.
constexpr std::array<Row, msg_count> messages = {{
    // NotPaired
    {"Nog niet gekoppeld",
     "Pas encore associé",
     "Not paired yet"},
    // PairedAs
    {"Gekoppeld als “{name}”",
     "Associé en tant que « {name} »",
     "Paired as “{name}”"},
    // Revoked
    {"Deze computer is in Zelmar ingetrokken",
     "Cet ordinateur a été révoqué dans Zelmar",
     "This computer was revoked in Zelmar"},
    // NoReader
    {"Geen kaartlezer aangesloten",
     "Aucun lecteur de carte branché",
     "No card reader connected"},
    // ReaderReady
    {"Kaartlezer klaar",
     "Lecteur de carte prêt",
     "Card reader ready"},
    // NoPrinter
    {"Geen printer aangesloten",
     "Aucune imprimante branchée",
     "No printer connected"},
    // PrinterName
    {"Printer: {name}",
     "Imprimante : {name}",
     "Printer: {name}"},
    // Printed
    {"{time}: afgedrukt",
     "{time} : imprimé",
     "{time}: printed"},
    // PrintFailed
    {"{time}: afdrukken mislukt ({error})",
     "{time} : impression échouée ({error})",
     "{time}: printing failed ({error})"},
    // NoReadYet
    {"Nog geen kaart gelezen",
     "Aucune carte lue pour l'instant",
     "No card read yet"},
    // SendingRead
    {"{time}: lezing wordt verstuurd…",
     "{time} : envoi de la lecture…",
     "{time}: sending the read…"},
    // EidRecorded
    {"{time}: eID gelezen en geregistreerd",
     "{time} : eID lue et enregistrée",
     "{time}: eID read and recorded"},
    // AlreadyReadToday
    {"{time}: vandaag al gelezen, die lezing geldt",
     "{time} : déjà lue aujourd'hui, cette lecture vaut",
     "{time}: already read today, that read counts"},
    // NoAppointmentToday
    {"{time}: geen afspraak vandaag voor deze patiënt",
     "{time} : pas de rendez-vous aujourd'hui pour ce patient",
     "{time}: no appointment today for this patient"},
    // CardReadRecorded
    {"{time}: kaart gelezen: {name}, geregistreerd bij de zitting van vandaag",
     "{time} : carte lue : {name}, enregistrée sur la séance du jour",
     "{time}: card read: {name}, recorded on today's session"},
    // CardReadAlreadyToday
    {"{time}: kaart gelezen: {name}, vandaag al gelezen, die lezing geldt",
     "{time} : carte lue : {name}, déjà lue aujourd'hui, cette lecture vaut",
     "{time}: card read: {name}, already read today, that read counts"},
    // CardReadNoSession
    {"{time}: kaart gelezen: {name}, geen zitting vandaag; Zelmar biedt de kaart 5 minuten aan",
     "{time} : carte lue : {name}, pas de séance aujourd'hui ; Zelmar propose la carte pendant 5 minutes",
     "{time}: card read: {name}, no session today; Zelmar offers the card for 5 minutes"},
    // RefusedByService
    {"{time}: door Zelmar geweigerd ({code})",
     "{time} : refusée par Zelmar ({code})",
     "{time}: refused by Zelmar ({code})"},
    // ChipUnreadable
    {"{time}: de chip is onleesbaar, typ het kaartnummer in Zelmar",
     "{time} : puce illisible, tapez le numéro de carte dans Zelmar",
     "{time}: the chip cannot be read, type the card number in Zelmar"},
    // NotBelgianEid
    {"{time}: dit is geen Belgische eID-kaart",
     "{time} : ce n'est pas une carte eID belge",
     "{time}: this is not a Belgian eID card"},
    // ServiceUnreachable
    {"{time}: Zelmar onbereikbaar, de lezing is niet verstuurd",
     "{time} : Zelmar injoignable, la lecture n'a pas été envoyée",
     "{time}: Zelmar could not be reached, the read was not sent"},
    // CardButNotPaired
    {"{time}: kaart ingestoken, maar deze computer is niet gekoppeld",
     "{time} : carte insérée, mais cet ordinateur n'est pas associé",
     "{time}: card inserted, but this computer is not paired"},
    // UnpairItem
    {"Koppeling verbreken…",
     "Dissocier cet ordinateur…",
     "Unpair this computer…"},
    // UnpairQuestion
    {"Koppeling met Zelmar verbreken? Deze computer registreert dan geen eID-lezingen meer. Je kunt hem opnieuw koppelen via dit menu.",
     "Dissocier cet ordinateur de Zelmar ? Il cesse d'enregistrer les lectures eID. Vous pourrez l'associer à nouveau depuis ce menu.",
     "Unpair this computer from Zelmar? It stops recording eID reads. You can connect it again from this menu."},
    // OpenLog
    {"Logbestand openen",
     "Ouvrir le journal",
     "Open the log"},
    // PairItem
    {"Deze computer koppelen",
     "Associer cet ordinateur",
     "Connect this computer"},
    // Cancel
    {"Annuleren",
     "Annuler",
     "Cancel"},
    // Paired: the words of PairedAs and NotPaired, without a name.
    {"Gekoppeld",
     "Associé",
     "Paired"},
}};

// Same layout and rules as messages, in the order of UiLabel; a row out of place mislabels every
// later item. The {version} of the three update rows is filled in with fill_placeholders.
constexpr std::array<Row, ui_label_count> labels = {{
    // About
    {"Over Zelmar",
     "À propos de Zelmar",
     "About Zelmar"},
    // Services
    {"Voorzieningen",
     "Services",
     "Services"},
    // Hide
    {"Verberg Zelmar",
     "Masquer Zelmar",
     "Hide Zelmar"},
    // HideOthers
    {"Verberg andere",
     "Masquer les autres",
     "Hide Others"},
    // ShowAll
    {"Toon alles",
     "Tout afficher",
     "Show All"},
    // Quit
    {"Stop Zelmar",
     "Quitter Zelmar",
     "Quit Zelmar"},
    // File
    {"Bestand",
     "Fichier",
     "File"},
    // NewWindow
    {"Nieuw venster",
     "Nouvelle fenêtre",
     "New Window"},
    // Print
    {"Afdrukken…",
     "Imprimer…",
     "Print…"},
    // CloseWindow
    {"Sluit venster",
     "Fermer la fenêtre",
     "Close Window"},
    // Edit
    {"Bewerken",
     "Édition",
     "Edit"},
    // Undo
    {"Herstel",
     "Annuler",
     "Undo"},
    // Redo
    {"Opnieuw",
     "Rétablir",
     "Redo"},
    // Cut
    {"Knip",
     "Couper",
     "Cut"},
    // Copy
    {"Kopieer",
     "Copier",
     "Copy"},
    // Paste
    {"Plak",
     "Coller",
     "Paste"},
    // SelectAll
    {"Selecteer alles",
     "Tout sélectionner",
     "Select All"},
    // View
    {"Weergave",
     "Présentation",
     "View"},
    // ReloadPage
    {"Herlaad pagina",
     "Recharger la page",
     "Reload Page"},
    // Back
    {"Terug",
     "Précédent",
     "Back"},
    // Forward
    {"Vooruit",
     "Suivant",
     "Forward"},
    // ActualSize
    {"Ware grootte",
     "Taille réelle",
     "Actual Size"},
    // ZoomIn
    {"Zoom in",
     "Zoom avant",
     "Zoom In"},
    // ZoomOut
    {"Zoom uit",
     "Zoom arrière",
     "Zoom Out"},
    // FullScreen
    {"Schermvullende weergave",
     "Plein écran",
     "Full Screen"},
    // Window
    {"Venster",
     "Fenêtre",
     "Window"},
    // Minimize
    {"Minimaliseer",
     "Réduire",
     "Minimize"},
    // ZoomWindow
    {"Zoom",
     "Agrandir",
     "Zoom"},
    // BringAllToFront
    {"Alles op voorgrond",
     "Tout ramener au premier plan",
     "Bring All to Front"},
    // Help
    {"Help",
     "Aide",
     "Help"},
    // AppHelp
    {"Zelmar-help",
     "Aide de Zelmar",
     "Zelmar Help"},
    // OpenApp
    {"Open Zelmar",
     "Ouvrir Zelmar",
     "Open Zelmar"},
    // OpenWindowAtLogin
    {"Open het venster bij het aanmelden",
     "Ouvrir la fenêtre à l'ouverture de session",
     "Open the window at login"},
    // SpellingAndGrammar
    {"Spelling en grammatica",
     "Orthographe et grammaire",
     "Spelling and Grammar"},
    // ShowSpellingAndGrammar
    {"Toon spelling en grammatica",
     "Afficher l'orthographe et la grammaire",
     "Show Spelling and Grammar"},
    // CheckDocumentNow
    {"Controleer document nu",
     "Vérifier le document maintenant",
     "Check Document Now"},
    // CheckSpellingWhileTyping
    {"Controleer spelling tijdens typen",
     "Vérifier l'orthographe lors de la frappe",
     "Check Spelling While Typing"},
    // CheckGrammarWithSpelling
    {"Controleer grammatica met spelling",
     "Vérifier la grammaire et l'orthographe",
     "Check Grammar With Spelling"},
    // CorrectSpellingAutomatically
    {"Corrigeer spelling automatisch",
     "Corriger l'orthographe automatiquement",
     "Correct Spelling Automatically"},
    // DownloadingVersion
    {"Versie {version} wordt gedownload…",
     "Téléchargement de la version {version}…",
     "Downloading version {version}…"},
    // RestartToUpdate
    {"Herstart om bij te werken naar {version}",
     "Redémarrer pour passer à la version {version}",
     "Restart to update to {version}"},
    // InstallingUpdate
    {"De update wordt geïnstalleerd…",
     "Installation de la mise à jour…",
     "Installing the update…"},
}};

// Runs at compile time on both tables. An empty string_view in any cell makes it false, and a row
// left out of an initializer becomes exactly that.
constexpr bool all_filled(const auto& table)
{
    for (const auto& row : table) {
        for (auto text : row) {
            if (text.empty())
                return false;
        }
    }
    return true;
}
static_assert(all_filled(messages) && all_filled(labels), "every key needs its three texts");
// The last member plus one must equal the table size, so adding a member to Msg without raising
// msg_count, or the reverse, stops the build. This holds only while the members keep their default
// numbering from zero with no gaps.
static_assert(static_cast<std::size_t>(Msg::Paired) + 1 == msg_count);
// The same tie for UiLabel and ui_label_count: with 42 labels, InstallingUpdate is number 41.
static_assert(static_cast<std::size_t>(UiLabel::InstallingUpdate) + 1 == ui_label_count);

}  // namespace

// Both values must be named members, since nothing here checks the range. The result views the
// static table and stays valid for the whole run. For example, Fr with Printed gives "{time} :
// imprimé", still holding its placeholder.
std::string_view translate(Lang lang, Msg msg)
{
    return messages[static_cast<std::size_t>(msg)][static_cast<std::size_t>(lang)];
}

// The same lookup on the labels table: En with Quit gives "Quit Zelmar".
std::string_view ui_text(Lang lang, UiLabel label)
{
    return labels[static_cast<std::size_t>(label)][static_cast<std::size_t>(lang)];
}

// Each pair makes one full pass that rebuilds the text into a new string. For "{a}{b}" with a =
// "{b}" and b = "x", the first pass gives "{b}{b}" and the second gives "xx".
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> pairs)
{
    std::string result(text);
    for (const auto& [name, value] : pairs) {
        // An empty name gives "{}", which is replaced like any other placeholder.
        std::string placeholder = "{" + std::string(name) + "}";
        std::string next;
        next.reserve(result.size());
        std::size_t from = 0;
        // The search resumes after the matched placeholder in the old text, so matches never
        // overlap and an inserted value is never searched. With no match, the loop body never
        // runs.
        for (std::size_t at; (at = result.find(placeholder, from)) != std::string::npos;) {
            next.append(result, from, at - from);
            next.append(value);
            from = at + placeholder.size();
        }
        // Copies the tail after the last match, or the whole text when nothing matched.
        next.append(result, from);
        // The next pair searches this result, not the original text.
        result = std::move(next);
    }
    return result;
}

// Lets callers pass a braced list such as {{"time", t}, {"name", n}}. The list's elements live
// until the full call expression ends, which covers the span's use here.
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> pairs)
{
    return fill_placeholders(text, std::span<const Placeholder>(pairs.begin(), pairs.size()));
}

}  // namespace zelmar::i18n
