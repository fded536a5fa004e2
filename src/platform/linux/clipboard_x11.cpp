// The CLIPBOARD selection over X11. One thread owns the display connection and an invisible
// window: it takes the selection when we write, answers other programs' requests for it while we
// own it, and converts the selection into our window's property when we read (large transfers in
// INCR steps).
#include "platform/desktop_services.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace veltra::platform {

namespace {

constexpr int kReadTimeoutMs = 5000;

using Done = std::function<void(std::optional<std::string> text, std::string error)>;

struct Request {
  bool write = false;
  std::string text;
  Done done;
};

class X11Clipboard : public Clipboard {
 public:
  static X11Clipboard* open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* d = XOpenDisplay(name);
    if (!d) return nullptr;
    return new X11Clipboard(d);
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    XCloseDisplay(dpy_);
  }

  base::Task<std::string> readText() override {
    base::Promise<std::string> p;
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
  explicit X11Clipboard(Display* d) : dpy_(d) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    text_ = XInternAtom(dpy_, "TEXT", False);
    plain_ = XInternAtom(dpy_, "text/plain;charset=utf-8", False);
    plainBare_ = XInternAtom(dpy_, "text/plain", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "VELTRA_CLIPBOARD", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent,
                         InputOnly, CopyFromParent, CWEventMask, &attrs);
    XFlush(dpy_);
    thread_ = std::thread([this] { loop(); });
  }

  void wake() {
    char c = 1;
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
          continue;
        }
        timeout = static_cast<int>(left);
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void takeOwnership(Request r) {
    owned_ = std::move(r.text);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    bool ok = XGetSelectionOwner(dpy_, clipboard_) == win_;
    XFlush(dpy_);
    if (!ok) owned_.reset();
    r.done(ok ? std::optional<std::string>("") : std::nullopt, "Could not take over the clipboard");
  }

  void startNextRead() {
    if (reading_ || reads_.empty()) return;
    // What we own ourselves is answered without a round trip through the server.
    if (owned_ && XGetSelectionOwner(dpy_, clipboard_) == win_) {
      auto r = std::move(reads_.front());
      reads_.pop_front();
      r.done(*owned_, "");
      return startNextRead();
    }
    if (XGetSelectionOwner(dpy_, clipboard_) == None) {
      auto r = std::move(reads_.front());
      reads_.pop_front();
      r.done(std::string(), "");
      return startNextRead();
    }
    reading_ = true;
    incr_mode_ = false;
    buffer_.clear();
    target_ = utf8_;
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, target_, prop_, win_, CurrentTime);
    XFlush(dpy_);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  }

  void finishRead(std::optional<std::string> text, std::string error) {
    reading_ = false;
    incr_mode_ = false;
    if (reads_.empty()) return;
    auto r = std::move(reads_.front());
    reads_.pop_front();
    if (text && target_ == XA_STRING) text = latin1ToUtf8(*text);
    r.done(std::move(text), std::move(error));
    startNextRead();
  }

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
    if (XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &actualType,
                           &format, &items, &after, &bytes) != Success)
      return false;
    type = actualType;
    if (bytes) {
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      data.assign(reinterpret_cast<char*>(bytes), items * unit);
      XFree(bytes);
    }
    return actualType != None;
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case SelectionNotify: {
        if (!reading_ || ev.xselection.requestor != win_) break;
        if (ev.xselection.property == None) {
          if (target_ == utf8_) {  // an older owner may only offer Latin-1 text
            target_ = XA_STRING;
            XConvertSelection(dpy_, clipboard_, target_, prop_, win_, CurrentTime);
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
        if (type == incr_) {  // deleting the property asked for the first chunk
          incr_mode_ = true;
          deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
          break;
        }
        finishRead(std::move(data), "");
        break;
      }
      case PropertyNotify: {
        if (!reading_ || !incr_mode_ || ev.xproperty.window != win_ || ev.xproperty.atom != prop_ ||
            ev.xproperty.state != PropertyNewValue)
          break;
        std::string data;
        Atom type = None;
        takeProperty(data, type);
        XFlush(dpy_);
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

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom property = req.property == None ? req.target : req.property;
    // Text larger than one request could carry is refused rather than sent cut.
    long maxBytes = XExtendedMaxRequestSize(dpy_);
    if (maxBytes == 0) maxBytes = XMaxRequestSize(dpy_);
    maxBytes = maxBytes * 4 - 1024;
    if (owned_ && req.selection == clipboard_) {
      if (req.target == targets_) {
        Atom list[] = {targets_, utf8_, XA_STRING, text_, plain_, plainBare_};
        XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 6);
        reply.property = property;
      } else if ((req.target == utf8_ || req.target == XA_STRING || req.target == text_ ||
                  req.target == plain_ || req.target == plainBare_) &&
                 static_cast<long>(owned_->size()) <= maxBytes) {
        Atom type = req.target == XA_STRING ? XA_STRING : utf8_;
        if (req.target == plain_ || req.target == plainBare_) type = req.target;
        XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_->data()),
                        static_cast<int>(owned_->size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  Display* dpy_;
  Window win_ = None;
  Atom clipboard_, utf8_, targets_, text_, plain_, plainBare_, incr_, prop_;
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
  Atom target_ = None;
  std::string buffer_;
  std::chrono::steady_clock::time_point deadline_;
};

Clipboard* testClipboard = nullptr;
bool testClipboardSet = false;

}  // namespace

Clipboard* clipboard() {
  if (testClipboardSet) return testClipboard;
  // Opened once; a display that is not there at the first use is not looked for again.
  static std::unique_ptr<X11Clipboard> desktop(X11Clipboard::open());
  return desktop.get();
}

void setClipboardForTesting(Clipboard* c) {
  testClipboard = c;
  testClipboardSet = c != nullptr;
}

}  // namespace veltra::platform
