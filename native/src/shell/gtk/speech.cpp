/*
 * Gives a page a speechSynthesis object of its own and turns its requests into sound through two
 * child processes. The injected script queues utterances and posts them one at a time to
 * SpeechChannel::on_message, which starts a Reading or has VoiceLookup find out whether a voice is
 * there. A Reading pumps the synthesiser's output into the player in a chain of main-loop
 * callbacks and reports the start, end or failure with the utterance's id. Reports reach the page
 * through SpeechTarget, which the channel shares with its readings and which loses its view when
 * the channel goes.
 */
#include "shell/gtk/speech.hpp"

#include <gio/gio.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gio_support.hpp"

namespace tessaline::shell::gtk {
namespace {

// The signal name in SpeechChannel's constructor repeats this as its detail; the two have to
// change together, or no message arrives.
constexpr const char* channel_name = "tessalineSpeech";
constexpr const char* synthesiser = "espeak-ng";
constexpr const char* player = "pacat";
// espeak-ng's voices all speak at this rate, 16-bit, one channel, after a WAV header of 44 bytes.
constexpr std::uint32_t voice_rate = 22050;
constexpr std::size_t wav_header = 44;

// The page's Web Speech interface, as far as a page uses it: one voice (Mandarin) when native
// code finds one, else none; utterances spoken one after another; cancel() ends the current one
// ("interrupted") and drops the rest ("canceled"). Native code reports the start of the sound,
// its end or a failure by calling the function named @DISPATCH@.
constexpr std::string_view speech_script_template = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers['@CHANNEL@'];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const VOICE = Object.freeze({
    voiceURI: 'espeak-ng:cmn', name: 'Chinese (Mandarin) espeak-ng', lang: 'zh-CN', localService: true, default: true,
  });
  class SpeechSynthesisEvent extends Event {
    constructor(type, init = {}) {
      super(type);
      this.utterance = init.utterance ?? null;
      this.charIndex = 0;
      this.charLength = 0;
      this.elapsedTime = 0;
      this.name = '';
    }
  }
  class SpeechSynthesisErrorEvent extends SpeechSynthesisEvent {
    constructor(type, init = {}) {
      super(type, init);
      this.error = init.error ?? 'synthesis-failed';
    }
  }
  const fire = (target, event) => {
    const handler = target['on' + event.type];
    target.dispatchEvent(event);
    if (typeof handler === 'function') handler.call(target, event);
  };
  class SpeechSynthesisUtterance extends EventTarget {
    constructor(text = '') {
      super();
      this.text = String(text);
      this.lang = '';
      this.voice = null;
      this.volume = 1;
      this.rate = 1;
      this.pitch = 1;
      for (const type of ['start', 'end', 'error', 'pause', 'resume', 'mark', 'boundary']) this['on' + type] = null;
    }
  }
  let voices = null;
  let asked = false;
  const queue = [];
  let current = null;
  let next = 0;
  const primary = (lang) => String(lang).toLowerCase().replace(/_/g, '-').split('-')[0];
  const speakable = (utterance) => voices !== null && voices.length > 0 &&
    (utterance.voice === null || utterance.voice === VOICE) &&
    (utterance.lang === '' || ['zh', 'cmn'].includes(primary(utterance.lang)));
  const failed = (utterance, error) => fire(utterance, new SpeechSynthesisErrorEvent('error', { utterance, error }));
  function pump() {
    while (current === null && queue.length > 0) {
      const utterance = queue.shift();
      if (!speakable(utterance)) {
        failed(utterance, voices !== null && voices.length > 0 ? 'language-unavailable' : 'synthesis-unavailable');
        continue;
      }
      next += 1;
      current = { utterance, id: next };
      const id = next;
      post(stringify({ op: 'speak', id, text: utterance.text })).catch(() => report('error', id));
    }
  }
  function report(type, id) {
    if (current === null || current.id !== id) return;
    const { utterance } = current;
    if (type === 'start') {
      fire(utterance, new SpeechSynthesisEvent('start', { utterance }));
      return;
    }
    current = null;
    if (type === 'end') fire(utterance, new SpeechSynthesisEvent('end', { utterance }));
    else failed(utterance, 'synthesis-failed');
    pump();
  }
  class SpeechSynthesis extends EventTarget {
    constructor() {
      super();
      this.onvoiceschanged = null;
    }
    get speaking() { return current !== null; }
    get pending() { return queue.length > 0; }
    get paused() { return false; }
    getVoices() {
      if (!asked) {
        asked = true;
        post(stringify({ op: 'voices' })).then((reply) => reply === 'true', () => false).then((found) => {
          voices = found ? [VOICE] : [];
          fire(this, new Event('voiceschanged'));
          pump();
        });
      }
      return voices === null ? [] : voices.slice();
    }
    speak(utterance) {
      if (!(utterance instanceof SpeechSynthesisUtterance)) throw new TypeError('not a SpeechSynthesisUtterance');
      queue.push(utterance);
      if (voices === null) this.getVoices();
      else pump();
    }
    cancel() {
      const dropped = queue.splice(0);
      if (current !== null) {
        const { utterance } = current;
        current = null;
        post(stringify({ op: 'cancel' })).catch(() => {});
        failed(utterance, 'interrupted');
      }
      for (const utterance of dropped) failed(utterance, 'canceled');
    }
    pause() {}
    resume() {}
  }
  const synthesis = new SpeechSynthesis();
  Object.defineProperty(window, '@DISPATCH@', { value: report, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, 'speechSynthesis', { value: synthesis, enumerable: true, writable: false, configurable: true });
  for (const type of [SpeechSynthesisUtterance, SpeechSynthesisEvent, SpeechSynthesisErrorEvent]) {
    Object.defineProperty(window, type.name, { value: type, enumerable: false, writable: true, configurable: true });
  }
})();
)JS";

// The search goes on behind the inserted text, so a replacement that contains the mark itself is
// not replaced again and the loop ends.
void replace(std::string& text, std::string_view mark, const std::string& with) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
        text.replace(at, mark.size(), with);
    }
}

// Reads `size` bytes (at most 4) with the lowest first: 0x22 0x56 0x00 0x00 gives 0x5622, which is
// 22050. The cast to unsigned char comes first because a negative char would otherwise fill the
// upper bits with ones.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// espeak-ng's header: PCM, one channel, 16 bits at the voices' rate (the player was started for it).
bool header_fits(const std::string& header) {
    // Needs all 44 bytes. The length fields at 4 and 40 are not compared, because the end of the
    // pipe, not a length, ends the reading.
    return header.compare(0, 4, "RIFF") == 0 && header.compare(8, 8, "WAVEfmt ") == 0 && little_endian(header, 20, 2) == 1 &&
           little_endian(header, 22, 2) == 1 && little_endian(header, 24, 4) == voice_rate &&
           little_endian(header, 34, 2) == 16 && header.compare(36, 4, "data") == 0;
}

// Starts a program without a shell, so the arguments arrive exactly as given. The caller owns the
// returned process; null means it could not be started, for instance because it is not installed.
GSubprocess* spawn(std::initializer_list<const char*> argv, GSubprocessFlags flags) {
    std::vector<const gchar*> args(argv);
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(args.data(), flags, &error);
    if (error != nullptr) g_error_free(error);
    return process;
}

}  // namespace

std::string reading_text(const std::string& text) {
    // The length is passed explicitly, so a NUL byte inside the text makes it invalid too, and
    // nothing of it is read.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
    if (g_utf8_strlen(text.data(), static_cast<gssize>(text.size())) <= max_reading_characters) return text;
    // Counts characters, not bytes, so the cut never splits one: of a longer text whose characters
    // take three bytes each, the first 6000 bytes remain.
    const char* end = g_utf8_offset_to_pointer(text.data(), max_reading_characters);
    return std::string(text.data(), static_cast<std::size_t>(end - text.data()));
}

// Shared by the channel and the report function of each reading. A reading can outlive the channel
// while an operation holds it; the channel's destructor sets `view` to null, and later reports
// then go nowhere.
struct SpeechTarget {
    WebKitWebView* view = nullptr;
    std::string dispatch;

    void report(const char* type, std::uint64_t id) const {
        if (view == nullptr) return;
        // Calls the script's report function with the type and the utterance's id, as in
        // ("start",3). The page ignores an id that is not its current one, so a late report cannot
        // end another utterance.
        const std::string script = "window[" + nlohmann::json(dispatch).dump() + "](\"" + type + "\"," + std::to_string(id) + ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
};

// One reading: espeak-ng writes the sound of the text (given on its standard input, never as an
// argument) to its standard output; the samples go on to pacat, which plays them and ends once
// they were heard. Everything runs on the main loop; stop() ends both processes at once.
class Reading : public std::enable_shared_from_this<Reading> {
public:
    using Report = std::function<void(const char* type)>;
    explicit Reading(Report report) : report_(std::move(report)), cancellable_(adopt(g_cancellable_new())) {}
    // Runs only once no operation holds the reading any more, since each pending one owns a share
    // of it.
    ~Reading() { stop(); }

    // To be called once, on a reading owned by a shared_ptr, because the asynchronous steps take
    // further shares of it. A failure here is reported before begin() returns.
    void begin(const std::string& text) {
        // "-b 1" declares the input to be UTF-8, which reading_text has ensured.
        synth_ = adopt(spawn({synthesiser, "-v", "cmn", "-b", "1", "--stdout", "--stdin"},
                             static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                           G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
        // A named variable, because spawn gets only a pointer into it. The samples carry no format
        // once the header is cut off, so the player has to be told the rate that header_fits
        // checks.
        const std::string rate = "--rate=" + std::to_string(voice_rate);
        player_ = adopt(spawn({player, "--playback", "--raw", "--format=s16le", rate.c_str(), "--channels=1",
                               "--latency-msec=100", "--client-name=Tessaline Desktop Lite", "--stream-name=notice"},
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
        // If just one of the two started, fail() ends it through stop().
        if (!synth_ || !player_) {
            fail();
            return;
        }
        // At most a few kilobytes: the empty pipe takes them without waiting.
        GOutputStream* in = g_subprocess_get_stdin_pipe(synth_.get());
        gsize written = 0;
        // 2000 characters of at most four bytes make 8000 bytes. Closing the pipe tells the
        // synthesiser that the text is complete; left open, it would go on waiting for more.
        const bool sent = g_output_stream_write_all(in, text.data(), text.size(), &written, nullptr, nullptr) &&
                          g_output_stream_close(in, nullptr, nullptr);
        if (!sent) {
            fail();
            return;
        }
        read_more();
    }

    // Ends both processes and says nothing more.
    void stop() {
        // Cleared first, so that callbacks still to come, the cancelled ones included, find
        // stopped() true and return without a report. Calling stop() again, as the destructor
        // does, changes nothing.
        report_ = nullptr;
        g_cancellable_cancel(cancellable_.get());
        if (synth_) g_subprocess_force_exit(synth_.get());
        if (player_) g_subprocess_force_exit(player_.get());
    }

private:
    // The callbacks hold the reading while an operation runs.
    struct Hold {
        std::shared_ptr<Reading> reading;
    };
    // The share travels through GLib as a raw pointer, and the callback has to take it back with
    // release() exactly once; otherwise the reading would never be freed.
    gpointer hold() { return new Hold{shared_from_this()}; }
    static std::shared_ptr<Reading> release(gpointer data) {
        std::unique_ptr<Hold> held(static_cast<Hold*>(data));
        return std::move(held->reading);
    }
    // An empty report function doubles as the mark of a reading that is over.
    [[nodiscard]] bool stopped() const { return !report_; }

    void say(const char* type) {
        if (report_) report_(type);
    }

    void fail() {
        // Taken out before stop(), which would clear it. The error is thus the reading's last
        // report, made when both processes have already been told to end.
        auto report = std::move(report_);
        stop();
        if (report) report("error");
    }

    // Reads and writes alternate: on_read starts a write or another read, and on_written starts
    // the next read. One operation at a time therefore uses `buffer_`.
    void read_more() {
        g_input_stream_read_async(g_subprocess_get_stdout_pipe(synth_.get()), buffer_.data(), buffer_.size(), G_PRIORITY_DEFAULT,
                                  cancellable_.get(), on_read, hold());
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        const auto self = release(data);
        // The result is collected even after a stop, when it is merely dropped. A cancelled read
        // also counts as below zero, which is why stopped() is asked before the error is handled.
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        if (self->stopped()) return;
        if (n < 0) {
            self->fail();
            return;
        }
        // The synthesiser has closed its output. Whether it succeeded is known only from its exit
        // status, so that is awaited next.
        if (n == 0) {
            g_subprocess_wait_async(self->synth_.get(), self->cancellable_.get(), on_synthesised, self->hold());
            return;
        }
        std::size_t at = 0;
        const auto size = static_cast<std::size_t>(n);
        // The header may arrive in pieces. A first read of 4096 bytes gives 44 to the header and
        // leaves 4052 for the player; a first read of 20 leaves 24 to be taken from the next.
        if (self->header_.size() < wav_header) {
            at = std::min(size, wav_header - self->header_.size());
            self->header_.append(self->buffer_.data(), at);
            if (self->header_.size() == wav_header && !header_fits(self->header_)) {
                self->fail();
                return;
            }
        }
        // Nothing but header bytes came. Passing on an empty write would make on_written report
        // the start before there is any sound.
        if (at == size) {
            self->read_more();
            return;
        }
        // The next read waits until all of this is written: `buffer_` has to stay unchanged until
        // then, and a synthesiser faster than the player is held back by its full pipe.
        g_output_stream_write_all_async(g_subprocess_get_stdin_pipe(self->player_.get()), self->buffer_.data() + at, size - at,
                                        G_PRIORITY_DEFAULT, self->cancellable_.get(), on_written, self->hold());
    }

    static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
        const auto self = release(data);
        const bool ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
        if (self->stopped()) return;
        if (!ok) {
            self->fail();
            return;
        }
        // The first samples are with the player: the sound begins.
        if (!self->started_) {
            // Set once per reading, so the many writes that follow do not report a start again.
            self->started_ = true;
            self->say("start");
        }
        self->read_more();
    }

    static void on_synthesised(GObject* source, GAsyncResult* result, gpointer data) {
        const auto self = release(data);
        const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        if (self->stopped()) return;
        // A synthesiser that exits successfully but wrote less than a whole header made no sound,
        // and this counts as a failure too.
        if (!waited || !g_subprocess_get_successful(G_SUBPROCESS(source)) || self->header_.size() < wav_header) {
            self->fail();
            return;
        }
        // The player plays what it has, then ends.
        g_output_stream_close(g_subprocess_get_stdin_pipe(self->player_.get()), nullptr, nullptr);
        // The "end" report waits for the player's exit, not the synthesiser's, because the text
        // can be synthesised long before it has been heard.
        g_subprocess_wait_async(self->player_.get(), self->cancellable_.get(), on_played, self->hold());
    }

    static void on_played(GObject* source, GAsyncResult* result, gpointer data) {
        const auto self = release(data);
        const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        if (self->stopped()) return;
        if (!waited || !g_subprocess_get_successful(G_SUBPROCESS(source))) {
            self->fail();
            return;
        }
        // The last report of a reading that went well; no further operation is started after it.
        auto report = std::move(self->report_);
        report("end");
    }

    Report report_;
    // One for the whole chain, so a single cancel reaches whichever step is pending.
    GPtr<GCancellable> cancellable_;
    GPtr<GSubprocess> synth_;
    GPtr<GSubprocess> player_;
    std::array<char, 4096> buffer_{};
    // Collects up to 44 bytes and then stays as it is; its size tells on_read whether samples have
    // begun.
    std::string header_;
    bool started_ = false;
};


// Whether a Mandarin voice and a player are there: espeak-ng lists its voices of "cmn" (none
// when the voice or its data are missing), and pacat is on the path. One lookup at a time: asks
// made while it runs get its answer.
struct VoiceLookup : std::enable_shared_from_this<VoiceLookup> {
    // Replies owed an answer. While it is not empty, a lookup is running.
    std::vector<std::shared_ptr<ScriptReply>> waiting;

    void ask(std::shared_ptr<ScriptReply> reply) {
        waiting.push_back(std::move(reply));
        // The reply is already in the list, so a size above one means an earlier ask started the
        // lookup. Three asks in a row start one process, and its result resolves all three.
        if (waiting.size() > 1) return;
        // Without a player a voice is of no use, so the synthesiser is not even started.
        const GText pacat(g_find_program_in_path(player));
        GSubprocess* lister =
            pacat ? spawn({synthesiser, "--voices=cmn"},
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE))
                  : nullptr;
        if (lister == nullptr) {
            answer(false);
            return;
        }
        // The heap-allocated share keeps the lookup alive until on_listed, which takes over both
        // that share and the process.
        g_subprocess_communicate_utf8_async(lister, nullptr, nullptr, on_listed, new std::shared_ptr<VoiceLookup>(shared_from_this()));
    }

    void answer(bool found) {
        // The list is emptied before the replies are resolved, so an ask made meanwhile starts a
        // lookup of its own. The result is not kept: each lookup looks again.
        for (const auto& reply : std::exchange(waiting, {})) reply->resolve(found ? "true" : "false");
    }

    static void on_listed(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<VoiceLookup>> self(static_cast<std::shared_ptr<VoiceLookup>*>(data));
        const auto process = adopt(G_SUBPROCESS(source));
        char* out = nullptr;
        bool found = false;
        if (g_subprocess_communicate_utf8_finish(process.get(), result, &out, nullptr, nullptr) &&
            g_subprocess_get_successful(process.get()) && out != nullptr) {
            // "Pty Language Age/Gender VoiceName File Other Languages", then one line a voice.
            gchar** lines = g_strsplit(out, "\n", -1);
            for (gchar** line = lines; *line != nullptr && !found; ++line) {
                // Splitting at each blank leaves empty fields between columns, which the loop
                // skips without counting. "5  cmn" becomes "5", "" and "cmn", and "cmn" is still
                // column 1.
                gchar** fields = g_strsplit_set(g_strstrip(*line), " \t", -1);
                int column = 0;
                for (gchar** field = fields; *field != nullptr; ++field) {
                    if (**field == '\0') continue;
                    if (column++ == 1) {
                        // The whole field has to match; a longer name that merely begins with
                        // "cmn" does not count. The heading line has "Language" here and so fails
                        // by itself.
                        found = std::strcmp(*field, "cmn") == 0;
                        break;
                    }
                }
                g_strfreev(fields);
            }
            g_strfreev(lines);
        }
        g_free(out);
        (*self)->answer(found);
    }
};

SpeechChannel::SpeechChannel(WebKitWebView* view, WebKitUserContentManager* content)
    : target_(std::make_shared<SpeechTarget>(SpeechTarget{view, "__tessaline_speech_" + random_hex(8)})),
      voices_(std::make_shared<VoiceLookup>()) {
    std::string script(speech_script_template);
    replace(script, "@CHANNEL@", channel_name);
    replace(script, "@DISPATCH@", target_->dispatch);
    // Injected at document start, so that the page's own scripts already find the replaced
    // interface. Frames inside the page do not get it.
    const auto user_script = adopt(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, user_script.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel_name, nullptr);
    handlers_.connect(content, "script-message-with-reply-received::tessalineSpeech", G_CALLBACK(on_message), this);
}

// The order matters: first no message can start a new reading, then reports lose their view, and
// last the running reading is stopped.
SpeechChannel::~SpeechChannel() {
    handlers_.disconnect();
    target_->view = nullptr;
    cancel();
}

// Each document numbers its utterances from 1, so a report from the old document's reading could
// be taken for one of the new document's. Stopping the reading also silences it.
void SpeechChannel::page_changed() { cancel(); }

void SpeechChannel::cancel() {
    // Dropping the pointer alone would not end the sound, since a pending operation still holds
    // the reading.
    if (reading_) reading_->stop();
    reading_.reset();
}

void SpeechChannel::speak(std::uint64_t id, const std::string& text) {
    cancel();
    // Captures the shared target rather than the channel, which may be gone before the reading is.
    reading_ = std::make_shared<Reading>([target = target_, id](const char* type) { target->report(type, id); });
    reading_->begin(reading_text(text));
}

gboolean SpeechChannel::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<SpeechChannel*>(data);
    auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    nlohmann::json message;
    // Parsing does not throw: broken JSON gives a value that is no object, a message that is no
    // string leaves null, and both end with an empty `op` and a rejection.
    if (jsc_value_is_string(value)) message = nlohmann::json::parse(GText(jsc_value_to_string(value)).get(), nullptr, false);
    const std::string op = message.is_object() && message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : "";
    if (op == "voices") {
        // The one request answered later, when the lookup is done; the page keeps its utterances
        // queued until then.
        self->voices_->ask(std::move(answer));
    } else if (op == "speak" && message.contains("id") && message["id"].is_number_unsigned() && message.contains("text") &&
               message["text"].is_string()) {
        // An id that is negative or has a fraction does not get here. The reply only confirms
        // receipt; how the reading goes is told through SpeechTarget::report.
        self->speak(message["id"].get<std::uint64_t>(), message["text"].get<std::string>());
        answer->resolve("null");
    } else if (op == "cancel") {
        self->cancel();
        answer->resolve("null");
    } else {
        // For a "speak" request the page turns this rejection into an error of that utterance and
        // goes on with its queue.
        answer->reject("invalid speech message");
    }
    return TRUE;
}

}  // namespace tessaline::shell::gtk
