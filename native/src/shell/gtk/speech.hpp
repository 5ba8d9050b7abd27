#pragma once

// Reading aloud for the program's own pages. WebKitGTK speaks through flite, whose voices are all
// English: a Chinese notice would never be read. A script of ours takes the place of the page's
// Web Speech interface (speechSynthesis, SpeechSynthesisUtterance) and hands each reading to this
// channel, which has espeak-ng's Mandarin voice make it in a process of its own and pacat play it
// through the user's sound server (PulseAudio or PipeWire). Without espeak-ng, its Mandarin
// voice or pacat, the interface lists no voice, and the page says it cannot read aloud.

#include <cstdint>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace tessaline::shell::gtk {

// What one reading needs of the window: where its events go. Main thread only.
struct SpeechTarget;
class Reading;
struct VoiceLookup;

// At most this many characters of a text are read.
inline constexpr long max_reading_characters = 2000;

// What of a page's text goes to the synthesiser: its first `max_reading_characters` characters,
// nothing of text that is not UTF-8.
[[nodiscard]] std::string reading_text(const std::string& text);

class SpeechChannel {
public:
    // Adds the script and its message channel to the content manager of a window of the program's
    // own pages; `view` is that window's view.
    SpeechChannel(WebKitWebView* view, WebKitUserContentManager* content);
    // Stops the reading in progress.
    ~SpeechChannel();
    SpeechChannel(const SpeechChannel&) = delete;
    SpeechChannel& operator=(const SpeechChannel&) = delete;

    // The window shows a new document: the old one's reading stops.
    void page_changed();

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
    void speak(std::uint64_t id, const std::string& text);
    void cancel();

    std::shared_ptr<SpeechTarget> target_;
    std::shared_ptr<Reading> reading_;
    std::shared_ptr<VoiceLookup> voices_;
    SignalHandlers handlers_;
};

}  // namespace tessaline::shell::gtk
