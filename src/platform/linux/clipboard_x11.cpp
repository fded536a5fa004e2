// The CLIPBOARD selection over X11. One thread owns the display connection and an invisible
// window: it takes the selection when we write, answers other programs' requests for it while we
// own it, and converts the selection into our window's property when we read (large transfers in
// INCR steps).
#include "platform/desktop_services.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace veltra::platform {

namespace {

// Each wait for the owner gets this long. The deadline is pushed back when an INCR transfer starts
// and after each chunk, so it bounds the gap between steps rather than the whole transfer.
constexpr int kReadTimeoutMs = 5000;

using Done = std::function<void(std::optional<std::string> text, std::string error)>;

// Atoms are interned once per display connection. prop names the property on our own window that
// selection conversions are written into.
struct Atoms {
  Atom clipboard, utf8, targets, text, plain, plainBare, incr, prop;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        text(XInternAtom(d, "TEXT", False)),
        plain(XInternAtom(d, "text/plain;charset=utf-8", False)),
        plainBare(XInternAtom(d, "text/plain", False)),
        incr(XInternAtom(d, "INCR", False)),
        prop(XInternAtom(d, "VELTRA_CLIPBOARD", False)) {}
};

// Answers another program's request for the clipboard we own (`owned`; none refuses it).
void answerRequest(Display* dpy, const Atoms& a, const std::optional<std::string>& owned,
                   const XSelectionRequestEvent& req) {
  // The reply starts as a refusal (property None), and property is set only once data has been
  // written for the requestor.
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  // A requestor that names no property gets the data stored under the target atom itself.
  Atom property = req.property == None ? req.target : req.property;
  // Text larger than one request could carry is refused rather than sent cut.
  long maxBytes = XExtendedMaxRequestSize(dpy);
  // Request sizes come in 4-byte units, with BIG-REQUESTS preferred when the server offers it. For
  // example, 65535 units gives 65535*4-1024 = 261116 bytes of text at most, which leaves room for
  // the request header.
  if (maxBytes == 0) maxBytes = XMaxRequestSize(dpy);
  maxBytes = maxBytes * 4 - 1024;
  if (owned && req.selection == a.clipboard) {
    if (req.target == a.targets) {
      // The count passed below must match the six entries of this list.
      Atom list[] = {a.targets, a.utf8, XA_STRING, a.text, a.plain, a.plainBare};
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 6);
      reply.property = property;
    } else if ((req.target == a.utf8 || req.target == XA_STRING || req.target == a.text ||
                req.target == a.plain || req.target == a.plainBare) &&
               static_cast<long>(owned->size()) <= maxBytes) {
      // STRING and the two text/plain targets are answered under their own type; UTF8_STRING and
      // TEXT are answered as UTF8_STRING.
      Atom type = req.target == XA_STRING ? XA_STRING : a.utf8;
      if (req.target == a.plain || req.target == a.plainBare) type = req.target;
      XChangeProperty(dpy, req.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(owned->data()),
                      static_cast<int>(owned->size()));
      reply.property = property;
    }
  }
  // A reply is sent even when refusing, because the requestor waits for a SelectionNotify either
  // way.
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

// A 1x1 InputOnly window that is never mapped. PropertyChangeMask is needed so PropertyNotify
// arrives for INCR chunks written to it.
Window invisibleWindow(Display* dpy) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attrs);
}

// A write carries the text to own. done is called on the clipboard thread, either with text or
// with nullopt and an error message.
struct Request {
  bool write = false;
  std::string text;
  Done done;
};

class X11Clipboard : public Clipboard {
 public:
  // Returns null when DISPLAY is unset or empty, or when the connection fails. The caller owns the
  // result.
  static X11Clipboard* open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* d = XOpenDisplay(name);
    if (!d) return nullptr;
    return new X11Clipboard(d);
  }

  // The thread is joined before the pipe and display are closed, since it uses both.
  ~X11Clipboard() override {
    stopThread();
    close(wake_[0]);
    close(wake_[1]);
    XCloseDisplay(dpy_);
  }

  // Stops serving; what we still own on the clipboard, if anything. Blocking.
  std::optional<std::string> release() {
    // Once the thread has exited, owned_ and the display are read here without the mutex.
    // Ownership is checked again with the server because another program may have taken it after
    // the last SelectionClear was handled.
    stopThread();
    if (owned_ && XGetSelectionOwner(dpy_, atoms_.clipboard) == win_) return owned_;
    return std::nullopt;
  }

  base::Task<std::string> readText() override {
    base::Promise<std::string> p;
    // done runs on the clipboard thread, and postToCore moves settling the promise onto the core
    // loop.
    submit({false, {}, [p](std::optional<std::string> text, std::string error) {
              base::postToCore([p, text, error]() mutable {
                if (text)
                  p.resolve(*text);
                else
                  p.reject(std::make_exception_ptr(base::Error(error)));
              });
            }});
    co_return co_await p.get();
  }

  base::Task<void> writeText(std::string text) override {
    base::Promise<void> p;
    // A successful write reports an empty string as its non-null result.
    submit({true, std::move(text), [p](std::optional<std::string> ok, std::string error) {
              base::postToCore([p, ok, error]() mutable {
                if (ok)
                  p.resolve();
                else
                  p.reject(std::make_exception_ptr(base::Error(error)));
              });
            }});
    co_await p.get();
  }

 private:
  explicit X11Clipboard(Display* d) : dpy_(d), atoms_(d) {
    // If the pipe cannot be made, both ends stay -1. wake() then writes nothing, and poll ignores
    // the negative descriptor.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    win_ = invisibleWindow(dpy_);
    XFlush(dpy_);
    // The thread starts last, after every member it touches is set.
    thread_ = std::thread([this] { loop(); });
  }

  void stopThread() {
    {
      std::lock_guard lock(mutex_);
      // stop_ is checked by the loop under the same lock; wake() interrupts a poll that may
      // otherwise block indefinitely when no read is pending.
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void wake() {
    char c = 1;
    // A failed write on the non-blocking pipe is ignored. A full pipe already wakes the thread.
    if (wake_[1] >= 0 && write(wake_[1], &c, 1) < 0) {
    }
  }

  void submit(Request r) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    wake();
  }

  // ----- the clipboard thread ---------------------------------------------------------------

  void loop() {
    // Each pass takes the queued requests, starts a read if none is running, handles queued X
    // events, then sleeps until X input, a wake byte, or the read deadline.
    while (true) {
      std::deque<Request> batch;
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
        batch.swap(requests_);
      }
      for (auto& r : batch) {
        if (r.write)
          takeOwnership(std::move(r));
        else
          reads_.push_back(std::move(r));
      }
      startNextRead();
      // XPending flushes output and drains events already buffered by Xlib. Those would not make
      // the socket readable, so poll alone could miss them.
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      int timeout = -1;
      if (reading_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline_ - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
          finishRead(std::nullopt, "The clipboard's owner did not answer");
          // finishRead may start the next read, so the loop starts over instead of polling with a
          // stale timeout.
          continue;
        }
        timeout = static_cast<int>(left);
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // The pipe is non-blocking, so this empties it and stops once read fails.
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void takeOwnership(Request r) {
    owned_ = std::move(r.text);
    XSetSelectionOwner(dpy_, atoms_.clipboard, win_, CurrentTime);
    // The round trip confirms with the server that we really became owner.
    bool ok = XGetSelectionOwner(dpy_, atoms_.clipboard) == win_;
    XFlush(dpy_);
    if (!ok) owned_.reset();
    // On failure owned_ was reset, so later reads go to the server instead of answering from the
    // rejected text.
    r.done(ok ? std::optional<std::string>("") : std::nullopt, "Could not take over the clipboard");
  }

  void startNextRead() {
    if (reading_ || reads_.empty()) return;
    // What we own ourselves is answered without a round trip through the server.
    if (owned_ && XGetSelectionOwner(dpy_, atoms_.clipboard) == win_) {
      auto r = std::move(reads_.front());
      reads_.pop_front();
      r.done(*owned_, "");
      return startNextRead();
    }
    if (XGetSelectionOwner(dpy_, atoms_.clipboard) == None) {
      auto r = std::move(reads_.front());
      reads_.pop_front();
      // With no owner at all, a read yields empty text rather than an error.
      r.done(std::string(), "");
      return startNextRead();
    }
    reading_ = true;
    incr_mode_ = false;
    buffer_.clear();
    target_ = atoms_.utf8;
    // Any leftover property is removed so that stale data is not taken as the answer.
    XDeleteProperty(dpy_, win_, atoms_.prop);
    XConvertSelection(dpy_, atoms_.clipboard, target_, atoms_.prop, win_, CurrentTime);
    XFlush(dpy_);
    // The deadline is set here, once the conversion has been sent.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  }

  void finishRead(std::optional<std::string> text, std::string error) {
    reading_ = false;
    incr_mode_ = false;
    if (reads_.empty()) return;
    // The front of reads_ is always the read in flight, since startNextRead only ever starts the
    // front one.
    auto r = std::move(reads_.front());
    reads_.pop_front();
    // target_ is STRING only after the UTF-8 attempt was refused, and then the bytes are Latin-1.
    if (text && target_ == XA_STRING) text = latin1ToUtf8(*text);
    r.done(std::move(text), std::move(error));
    startNextRead();
  }

  // Each byte is one code point. For example, 0xE9 becomes 0xC0|(0xE9>>6) = 0xC3 followed by
  // 0x80|(0xE9&0x3F) = 0xA9.
  static std::string latin1ToUtf8(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  // Reads (and deletes) our property. False when it is missing.
  bool takeProperty(std::string& data, Atom& type) {
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    // The length is in 4-byte units, so this reads the whole property at once. Delete=True removes
    // it, which during INCR tells the owner to send the next chunk.
    if (XGetWindowProperty(dpy_, win_, atoms_.prop, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &actualType, &format, &items, &after, &bytes) != Success)
      return false;
    type = actualType;
    if (bytes) {
      // Xlib hands back format-32 items as longs, so they take sizeof(long) bytes each.
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      data.assign(reinterpret_cast<char*>(bytes), items * unit);
      XFree(bytes);
    }
    return actualType != None;
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answerRequest(dpy_, atoms_, owned_, ev.xselectionrequest);
        break;
      case SelectionClear:
        // Another program took the clipboard. We stop serving, and later reads go through the
        // server.
        if (ev.xselectionclear.selection == atoms_.clipboard) owned_.reset();
        break;
      case SelectionNotify: {
        // Only the answer to our own pending conversion is taken. Others are ignored.
        if (!reading_ || ev.xselection.requestor != win_) break;
        if (ev.xselection.property == None) {
          // After both the UTF8_STRING and STRING attempts are refused, the read succeeds with
          // empty text.
          if (target_ == atoms_.utf8) {  // an older owner may only offer Latin-1 text
            target_ = XA_STRING;
            XConvertSelection(dpy_, atoms_.clipboard, target_, atoms_.prop, win_, CurrentTime);
            XFlush(dpy_);
          } else {
            finishRead(std::string(), "");
          }
          break;
        }
        std::string data;
        Atom type = None;
        if (!takeProperty(data, type)) {
          finishRead(std::nullopt, "The clipboard's owner sent nothing");
          break;
        }
        XFlush(dpy_);
        // The INCR property's data is not used; chunks are gathered in buffer_ from PropertyNotify
        // events.
        if (type == atoms_.incr) {  // deleting the property asked for the first chunk
          incr_mode_ = true;
          deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
          break;
        }
        finishRead(std::move(data), "");
        break;
      }
      case PropertyNotify: {
        // Only new values of our own property count. The deletions we make ourselves also raise
        // PropertyNotify.
        if (!reading_ || !incr_mode_ || ev.xproperty.window != win_ ||
            ev.xproperty.atom != atoms_.prop || ev.xproperty.state != PropertyNewValue)
          break;
        std::string data;
        Atom type = None;
        takeProperty(data, type);
        XFlush(dpy_);
        // An empty chunk marks the end of an INCR transfer.
        if (data.empty()) {
          finishRead(std::move(buffer_), "");
          buffer_.clear();
        } else {
          buffer_ += data;
          deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
        }
        break;
      }
      default:
        break;
    }
  }

  Display* dpy_;
  Atoms atoms_;
  Window win_ = None;
  // The loop polls the read end, and wake() writes to the other end.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool stop_ = false;
  std::deque<Request> requests_;
  // Clipboard thread only.
  std::optional<std::string> owned_;
  std::deque<Request> reads_;
  bool reading_ = false;
  bool incr_mode_ = false;
  // UTF8_STRING for each new read, and STRING after the owner refused UTF-8.
  Atom target_ = None;
  std::string buffer_;
  std::chrono::steady_clock::time_point deadline_;
};

Clipboard* testClipboard = nullptr;
bool testClipboardSet = false;
std::vector<std::string> keeperArgv;

std::unique_ptr<X11Clipboard>& desktopClipboard() {
  // Opened once; a display that is not there at the first use is not looked for again.
  static std::unique_ptr<X11Clipboard> desktop(X11Clipboard::open());
  return desktop;
}
// Set by clipboard(), so handOverClipboard never opens a display that was never used.
bool desktopOpened = false;

// Starts the keeper in a session of its own with `text` on its standard input and waits (a
// little) until it owns the clipboard.
void startKeeper(const std::string& text) {
  // in feeds the keeper's standard input. The keeper's standard output is only waited on, for one
  // byte or its closing.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session, so the keeper is not tied to our process group or terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  for (auto& a : keeperArgv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path; posix_spawn does no PATH search.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends so that end of file can reach either side.
  close(in[0]);
  close(out[1]);
  if (rc == 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = write(in[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Closing the write end gives the keeper end of file, which marks the end of the text.
  close(in[1]);
  if (rc == 0) {
    pollfd p{out[0], POLLIN, 0};
    // Waits up to 3000 ms for a byte or end of file on the keeper's output, whichever comes first.
    if (poll(&p, 1, 3000) > 0) {
      char c;
      if (read(out[0], &c, 1) < 0) {
      }
    }
  }
  close(out[0]);
}

}  // namespace

Clipboard* clipboard() {
  if (testClipboardSet) return testClipboard;
  desktopOpened = true;
  return desktopClipboard().get();
}

void setClipboardKeeper(std::vector<std::string> argv) {
  keeperArgv = std::move(argv);
}

void handOverClipboard() {
  // Nothing is handed over unless the desktop clipboard was used and a keeper command is set.
  if (!desktopOpened || keeperArgv.empty()) return;
  auto& c = desktopClipboard();
  if (!c) return;
  // release() stops the clipboard thread, so this clipboard serves no further requests after a
  // handover.
  auto text = c->release();
  if (text) startKeeper(*text);
}

// Returns false only when no display opens. ready is called even if ownership was not won, and the
// loop then ends at once.
bool serveClipboardUntilReplaced(const std::string& text, const std::function<void()>& ready) {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = name && *name ? XOpenDisplay(name) : nullptr;
  if (!dpy) return false;
  Atoms atoms(dpy);
  Window win = invisibleWindow(dpy);
  XSetSelectionOwner(dpy, atoms.clipboard, win, CurrentTime);
  bool owner = XGetSelectionOwner(dpy, atoms.clipboard) == win;
  XFlush(dpy);
  if (ready) ready();
  std::optional<std::string> owned(text);
  // Blocks serving requests until another program takes the clipboard.
  while (owner) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionRequest)
      answerRequest(dpy, atoms, owned, ev.xselectionrequest);
    else if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms.clipboard)
      owner = false;
  }
  XCloseDisplay(dpy);
  return true;
}

void setClipboardForTesting(Clipboard* c) {
  testClipboard = c;
  testClipboardSet = c != nullptr;
}

}  // namespace veltra::platform
