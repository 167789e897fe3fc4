/*
 * Moves text between this program and other X clients through one unmapped window, as two state
 * machines driven by the events given to handle(). Going out, write() parks the text in
 * pendingWrite_ until a PropertyNotify brings a server time; ownership is claimed with that time,
 * and owned_ then answers requests, with large texts queued in outgoing_. Coming in, an ownership
 * notice only sets changed_; fetchIfChanged() starts the conversion, and fetch_ advances until
 * finishFetch() leaves a text in ready_. Stalled transfers are noticed only in fetchIfChanged(),
 * so it has to be called regularly, not just after a change.
 */
#include "platform/x11/clipboard_selection.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "platform/unicode_text.h"

namespace platform::x11 {

namespace {

// A requestor or owner that does not move on within this time is given up.
constexpr std::chrono::seconds kStalled{5};
// The most we put in one property; larger texts go through INCR.
constexpr std::size_t kLargestChunk = 256 * 1024;

// Latin-1 bytes are the code points U+0000 to U+00FF, so two UTF-8 bytes are enough for the upper
// half.
std::string latin1ToUtf8(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // For example 0xE9 (é) gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// STRING is Latin-1: characters beyond it become question marks.
std::string utf8ToLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells the length of the sequence; a byte that cannot lead one counts as a
    // single byte and is copied unchanged.
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the read of
    // utf8[i + 1] below inside the string.
    if (i + static_cast<std::size_t>(length) > utf8.size()) length = 1;
    std::uint32_t v = c;
    // Only two-byte sequences are decoded, as longer ones encode nothing below U+0800. C3 A9 gives
    // (3 << 6) | 0x29 = 0xE9 and fits; C4 80 gives 0x100 and becomes a question mark, as does the
    // whole of E2 82 AC.
    if (length == 2) v = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
    out.push_back(length == 1 ? static_cast<char>(c) : v <= 0xFF && length == 2 ? static_cast<char>(v) : '?');
    i += static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

// Keeps only a reference, so the connection must outlive this object. A missing XFIXES throws
// before the window is created, which matters because the destructor does not run for a half-built
// object.
ClipboardSelection::ClipboardSelection(XcbConnection& connection) : connection_(connection) {
  xcb_connection_t* c = connection_.get();
  if (!connection_.hasExtension(&xcb_xfixes_id)) {
    throw XcbError("The X display " + connection_.displayName() + " has no XFIXES extension for the clipboard");
  }
  // XFixes expects a client to announce its version before it makes other requests of the
  // extension.
  takeReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
  // The server assigns extension event codes at run time, so handle() needs this base to recognise
  // the ownership notices.
  xfixesEvent_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;

  clipboard_ = connection_.atom("CLIPBOARD");
  targets_ = connection_.atom("TARGETS");
  timestamp_ = connection_.atom("TIMESTAMP");
  utf8_ = connection_.atom("UTF8_STRING");
  text_ = connection_.atom("TEXT");
  incr_ = connection_.atom("INCR");
  incoming_ = connection_.atom("ZEZ_CLIPBOARD");
  stamp_ = connection_.atom("ZEZ_TIMESTAMP");
  atomType_ = XCB_ATOM_ATOM;

  window_ = xcb_generate_id(c);
  // Property changes on our own window bring both the timestamp write() waits for and the chunks
  // of an incoming INCR transfer.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_xfixes_select_selection_input(c, window_, clipboard_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // The maximum is counted in 4-byte units, and 1024 bytes are kept back for the rest of the
  // request. A limit of 65535 units gives 262140 - 1024 = 261116 bytes, just under kLargestChunk.
  const std::size_t maximumRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
  chunkSize_ = std::min(kLargestChunk, maximumRequest > 1024 ? maximumRequest - 1024 : 1024);
  xcb_flush(c);
}

// Destroying the window also makes the server drop any selection it owns.
ClipboardSelection::~ClipboardSelection() {
  xcb_destroy_window(connection_.get(), window_);
  xcb_flush(connection_.get());
}

// Does not own the selection yet on return. A second write before the timestamp arrives replaces
// pendingWrite_: the first PropertyNotify then claims ownership with the newer text, and the next
// one finds nothing pending.
void ClipboardSelection::write(std::string text) {
  // One text for all three: a client's clipboard may be megabytes.
  lastWritten_ = std::make_shared<const std::string>(std::move(text));
  pendingWrite_ = lastWritten_;
  // A zero-length append changes nothing but brings back a PropertyNotify with the server's
  // time, which SetSelectionOwner needs (CurrentTime would lose races with other owners).
  xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, window_, stamp_, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(connection_.get());
}

bool ClipboardSelection::handle(const xcb_generic_event_t* event) {
  // The top bit marks events sent by another client with SendEvent, as selection owners do with
  // SelectionNotify; it is masked off to leave the plain type.
  const std::uint8_t type = event->response_type & 0x7F;
  if (type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != clipboard_) return true;
    // Our own claim and a clipboard left without an owner give nothing to fetch. The time is kept
    // for the conversion request.
    if (notify->owner != window_ && notify->owner != XCB_NONE) {
      changed_ = true;
      changedAt_ = notify->selection_timestamp;
    }
    return true;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
      return true;
    case XCB_SELECTION_CLEAR: {
      const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
      // Transfers already in outgoing_ hold their own share of the text and carry on.
      if (clear->selection == clipboard_) owned_.reset();  // someone else's now; no fight
      return true;
    }
    case XCB_SELECTION_NOTIFY:
      onSelectionNotify(*reinterpret_cast<const xcb_selection_notify_event_t*>(event));
      return true;
    case XCB_PROPERTY_NOTIFY: {
      const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (property->window == window_) {
        if (property->atom == stamp_ && pendingWrite_) {
          xcb_connection_t* c = connection_.get();
          xcb_set_selection_owner(c, window_, clipboard_, property->time);
          // The server silently ignores a claim older than the last ownership change, so only
          // asking back shows whether it took effect. This waits for a reply from the server.
          auto owner = takeReply(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, clipboard_));
          if (owner && owner->owner == window_) {
            owned_ = pendingWrite_;
            ownedSince_ = property->time;
          }
          // Cleared even if the claim failed: it is not retried.
          pendingWrite_.reset();
        } else if (property->atom == incoming_ && property->state == XCB_PROPERTY_NEW_VALUE &&
                   fetch_ == Fetch::incremental) {
          // Before the fetch is incremental, a new value is announced by SelectionNotify and read
          // there; reading it here as well would consume it too early.
          onIncomingChunk();
        }
        return true;
      }
      // On another client's window, a deletion means that the requestor has taken the last piece.
      if (property->state == XCB_PROPERTY_DELETE) continueOutgoing(property->window, property->atom);
      return true;
    }
    default:
      return false;
  }
}

// Each request gets one SelectionNotify, sent after the property is set, since the requestor reads
// the property on receiving it. XCB_NONE as the property means refusal.
void ClipboardSelection::answer(const xcb_selection_request_event_t& request) {
  xcb_connection_t* c = connection_.get();
  // Obsolete requestors name no property: the target is used as one.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  // A request timed before ownedSince_ was meant for an earlier owner.
  const bool ours = request.selection == clipboard_ && owned_ && request.owner == window_ &&
                    (request.time == XCB_CURRENT_TIME || request.time >= ownedSince_);
  if (!ours) {
    notifyRequestor(request, XCB_NONE);
    return;
  }
  if (request.target == targets_) {
    const xcb_atom_t offered[] = {targets_, timestamp_, utf8_, text_, XCB_ATOM_STRING};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, atomType_, 32, 5, offered);
    notifyRequestor(request, property);
    return;
  }
  if (request.target == timestamp_) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &ownedSince_);
    notifyRequestor(request, property);
    return;
  }
  std::shared_ptr<const std::string> data;
  xcb_atom_t type = XCB_NONE;
  if (request.target == utf8_ || request.target == text_) {
    // TEXT lets the owner choose the encoding, so it is answered with the type UTF8_STRING.
    data = owned_;
    type = utf8_;
  } else if (request.target == XCB_ATOM_STRING) {
    data = std::make_shared<const std::string>(utf8ToLatin1(*owned_));
    type = XCB_ATOM_STRING;
  } else {
    notifyRequestor(request, XCB_NONE);
    return;
  }
  if (data->size() <= chunkSize_) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                        static_cast<std::uint32_t>(data->size()), data->data());
    notifyRequestor(request, property);
    return;
  }
  // INCR: announce the size, then one chunk each time the requestor deletes the property.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Has to precede the INCR announcement, or the requestor's first deletion could go unseen and
  // the transfer would never start.
  xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<std::uint32_t>(data->size());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, incr_, 32, 1, &size);
  // A repeated request for the same window and property replaces the unfinished transfer, so
  // continueOutgoing() finds a single match.
  std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == request.requestor && o.property == property; });
  outgoing_.push_back(Outgoing{request.requestor, property, type, std::move(data), 0, Clock::now()});
  notifyRequestor(request, property);
}

void ClipboardSelection::notifyRequestor(const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  // Events are 32 bytes on the wire but this struct is shorter; sending it directly would read
  // past its end.
  char bytes[32] = {};
  std::memcpy(bytes, &notify, sizeof notify);
  // With an empty event mask the server delivers to the client that created the window.
  xcb_send_event(connection_.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, bytes);
  xcb_flush(connection_.get());
}

// Sends one chunk per deletion. With chunks of 262144 bytes, a text of 600000 goes out as 262144,
// 262144, 75712 and finally 0.
void ClipboardSelection::continueOutgoing(xcb_window_t requestor, xcb_atom_t property) {
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                         [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
  if (it == outgoing_.end()) return;
  xcb_connection_t* c = connection_.get();
  const std::size_t length = std::min(chunkSize_, it->data->size() - it->offset);
  // The last chunk is empty: it tells the requestor that the text is complete.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8, static_cast<std::uint32_t>(length),
                      it->data->data() + it->offset);
  it->offset += length;
  it->lastProgress = Clock::now();
  if (length == 0) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &none);
    outgoing_.erase(it);
  }
  xcb_flush(c);
}

// Stalled work is dropped first, so a dead fetch can make way for a new one in the same call. A
// change seen during a fetch stays in changed_ until that fetch is over.
void ClipboardSelection::fetchIfChanged(Clock::time_point now) {
  std::erase_if(outgoing_, [now](const Outgoing& o) { return now - o.lastProgress > kStalled; });
  if (fetch_ != Fetch::idle && now - fetchProgress_ > kStalled) finishFetch(false);
  if (!changed_ || fetch_ != Fetch::idle) return;
  changed_ = false;
  fetch_ = Fetch::targets;
  fetchProgress_ = now;
  convert(targets_);
}

void ClipboardSelection::convert(xcb_atom_t target) {
  // Remembered so that a late answer for another target can be told apart in onSelectionNotify().
  fetchTarget_ = target;
  xcb_convert_selection(connection_.get(), window_, clipboard_, target, incoming_, changedAt_);
  xcb_flush(connection_.get());
}

void ClipboardSelection::onSelectionNotify(const xcb_selection_notify_event_t& event) {
  if (event.requestor != window_ || event.selection != clipboard_ || fetch_ == Fetch::idle) return;
  if (event.target != fetchTarget_) return;
  fetchProgress_ = Clock::now();
  if (event.property == XCB_NONE) {
    // An owner that knows no TARGETS may still give UTF-8.
    if (fetch_ == Fetch::targets) {
      fetch_ = Fetch::data;
      convert(utf8_);
    } else {
      finishFetch(false);
    }
    return;
  }
  auto reply = takeIncoming();
  if (!reply) {
    finishFetch(false);
    return;
  }
  if (fetch_ == Fetch::targets) {
    std::vector<xcb_atom_t> offered;
    // The length is in bytes and each atom takes four, hence the division; a reply of another type
    // or format counts as offering nothing.
    if (reply->format == 32 && reply->type == atomType_) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
      offered.assign(atoms, atoms + xcb_get_property_value_length(reply.get()) / 4);
    }
    auto has = [&](xcb_atom_t a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
    xcb_atom_t target = XCB_NONE;
    for (xcb_atom_t preferred : {utf8_, static_cast<xcb_atom_t>(XCB_ATOM_STRING), text_}) {
      if (target == XCB_NONE && has(preferred)) target = preferred;
    }
    if (target == XCB_NONE) {
      finishFetch(false);
      return;
    }
    fetch_ = Fetch::data;
    convert(target);
    return;
  }
  if (reply->type == incr_) {
    // Deleting the property (done by the read above) asks the owner for the first chunk.
    fetch_ = Fetch::incremental;
    fetched_.clear();
    tooLarge_ = false;
    return;
  }
  // More data than one read may take is refused rather than cut short.
  if (reply->bytes_after > 0) {
    tooLarge_ = true;
    finishFetch(false);
    return;
  }
  // From here on this holds the type actually delivered, which may differ from the target
  // requested and decides how finishFetch() decodes the bytes.
  fetchTarget_ = reply->type;
  fetched_.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  finishFetch(true);
}

void ClipboardSelection::onIncomingChunk() {
  fetchProgress_ = Clock::now();
  auto reply = takeIncoming();
  if (!reply) {
    finishFetch(false);
    return;
  }
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  // An empty chunk ends an INCR transfer.
  if (length == 0) {
    fetchTarget_ = reply->type;
    finishFetch(!tooLarge_);
    return;
  }
  // Past the limit the rest is still read, and deleted, so that the owner finishes.
  if (tooLarge_ || fetched_.size() + length > kLargestText) {
    tooLarge_ = true;
    fetched_.clear();
    return;
  }
  fetched_.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

XcbReply<xcb_get_property_reply_t> ClipboardSelection::takeIncoming() {
  xcb_connection_t* c = connection_.get();
  // Deleting what was read is what tells an INCR owner to send its next chunk.
  auto reply = takeReply(c, xcb_get_property_reply,
                         xcb_get_property(c, 1, window_, incoming_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                          static_cast<std::uint32_t>(kLargestText / 4 + 1)));
  xcb_flush(c);
  return reply;
}

// Resets the fetch state before anything else, so every way out leaves it ready for the next
// fetch. Failed and empty fetches leave ready_ as it was.
void ClipboardSelection::finishFetch(bool success) {
  fetch_ = Fetch::idle;
  std::string text = std::move(fetched_);
  fetched_.clear();
  tooLarge_ = false;
  if (!success || text.empty()) return;
  // An owner's UTF8_STRING (or TEXT) is whatever bytes it put there: the client is promised
  // UTF-8, repaired as its own text is when it comes in.
  text = fetchTarget_ == XCB_ATOM_STRING ? latin1ToUtf8(text) : platform::repairUTF8(text);
  // Compared after decoding, because lastWritten_ holds the text as given to write().
  if (lastWritten_ && text == *lastWritten_) return;
  ready_ = std::move(text);
}

// The exchange empties ready_; a plain move would leave the optional engaged and hand out a text
// again.
std::optional<std::string> ClipboardSelection::takeFetched() { return std::exchange(ready_, std::nullopt); }

}  // namespace platform::x11
