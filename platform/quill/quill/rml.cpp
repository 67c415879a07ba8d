// The messaging module. The only process this run-time environment knows is
// the process itself, so every message goes to a receive posted here; it is
// handed over from the event loop, never from inside the send.
#include "internal.h"

#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace quill {
namespace {

// A receive for messages from peer with tag. A persistent one stays posted after a match; any
// other is removed by its first match.
struct PostedReceive {
    quill_process_name_t peer;
    quill_rml_tag_t tag;
    bool persistent;
    quill_rml_buffer_callback_fn_t cbfunc;
    void *cbdata;
};

// A queued message. The module owns buffer until it frees it after delivery, and sent is an
// optional callback run after the receiver's.
struct Message {
    quill_process_name_t sender;
    quill_buffer_t *buffer;
    quill_rml_tag_t tag;
    quill_rml_send_callback_fn_t sent;
    void *sent_cbdata;
};

// Kept in posting order, so deliver picks the earliest matching receive.
std::vector<PostedReceive> receives;
std::deque<Message> unmatched; // waiting for a receive to be posted
std::deque<Message> outgoing;  // waiting for the event loop
event *delivery = nullptr;
bool comm_enabled = false;

// want may hold a wildcard in either field, and have is a concrete name. want {WILDCARD, 0}
// matches vpid 0 of any job.
bool names_match(const quill_process_name_t &want, const quill_process_name_t &have)
{
    return (want.jobid == QUILL_JOBID_WILDCARD || want.jobid == have.jobid) &&
           (want.vpid == QUILL_VPID_WILDCARD || want.vpid == have.vpid);
}

void free_buffer(quill_buffer_t *buffer)
{
    if (buffer) {
        std::free(buffer->bytes);
        std::free(buffer);
    }
}

// Hands one message to the first matching receive; false when none matches.
bool deliver(Message &message)
{
    for (size_t i = 0; i < receives.size(); ++i) {
        // Copied, because the entry may be erased before the callback runs and the callbacks may
        // post or cancel receives.
        PostedReceive receive = receives[i];
        if (receive.tag != message.tag || !names_match(receive.peer, message.sender))
            continue;
        if (!receive.persistent)
            receives.erase(receives.begin() + static_cast<std::ptrdiff_t>(i));
        receive.cbfunc(QUILL_SUCCESS, &message.sender, message.buffer, message.tag,
                       receive.cbdata);
        if (message.sent)
            message.sent(QUILL_SUCCESS, &message.sender, message.buffer, message.tag,
                         message.sent_cbdata);
        // Freed after both callbacks, so neither may keep the buffer.
        free_buffer(message.buffer);
        return true;
    }
    return false;
}

void on_delivery(evutil_socket_t, short, void *)
{
    // Messages sent by the callbacks below wait for the next pass.
    std::deque<Message> batch;
    // The swap empties outgoing, so sends made from callbacks land in a fresh queue.
    batch.swap(outgoing);
    for (Message &message : batch)
        if (!deliver(message))
            unmatched.push_back(message);
}

void schedule_delivery()
{
    // The event has no descriptor or timer; activating it makes the loop run on_delivery later,
    // never inside the caller.
    if (delivery && !outgoing.empty())
        event_active(delivery, EV_TIMEOUT, 0);
}

int rml_enable_comm()
{
    comm_enabled = true;
    return QUILL_SUCCESS;
}

int rml_finalize()
{
    comm_enabled = false;
    return QUILL_SUCCESS;
}

std::string own_uri()
{
    // Names this process by jobid, vpid and pid. Contact info and set_contact_info both compare
    // against this string.
    return "quill://" + std::to_string(quill_process_info.my_name.jobid) + "." +
           std::to_string(quill_process_info.my_name.vpid) + ";pid=" + std::to_string(getpid());
}

char *rml_get_contact_info()
{
    // The caller owns the copy.
    return strdup(own_uri().c_str());
}

int rml_set_contact_info(const char *uri)
{
    // Only this process's own URI is reachable. Any other URI, or null, gives QUILL_ERR_UNREACH.
    return uri && own_uri() == uri ? QUILL_SUCCESS : QUILL_ERR_UNREACH;
}

int rml_ping(const char *uri, const struct timeval *)
{
    return rml_set_contact_info(uri);
}

// Takes ownership of buffer in every case: a failure frees it here, and success frees it after
// delivery. peer must match this process's own name, wildcards allowed.
int rml_send_buffer_nb(const quill_process_name_t *peer, quill_buffer_t *buffer,
                       quill_rml_tag_t tag, quill_rml_send_callback_fn_t cbfunc, void *cbdata)
{
    if (!initialized() || !peer || !buffer) {
        free_buffer(buffer);
        return QUILL_ERR_BAD_PARAM;
    }
    if (!comm_enabled || !names_match(*peer, quill_process_info.my_name)) {
        free_buffer(buffer);
        return QUILL_ERR_UNREACH;
    }
    // The sender is always this process itself.
    outgoing.push_back({quill_process_info.my_name, buffer, tag, cbfunc, cbdata});
    schedule_delivery();
    return QUILL_SUCCESS;
}

// A null peer or callback is ignored. Earlier messages that now match are requeued rather than
// handed over inside this call.
void rml_recv_buffer_nb(const quill_process_name_t *peer, quill_rml_tag_t tag, bool persistent,
                        quill_rml_buffer_callback_fn_t cbfunc, void *cbdata)
{
    if (!peer || !cbfunc)
        return;
    receives.push_back({*peer, tag, persistent, cbfunc, cbdata});
    // Messages that arrived before the receive go out on the next pass.
    for (auto it = unmatched.begin(); it != unmatched.end();) {
        if (it->tag == tag && names_match(*peer, it->sender)) {
            outgoing.push_back(*it);
            it = unmatched.erase(it);
        } else {
            ++it;
        }
    }
    schedule_delivery();
}

void rml_recv_cancel(const quill_process_name_t *peer, quill_rml_tag_t tag)
{
    if (!peer)
        return;
    // Compares exactly, without wildcard matching, so cancelling needs the same peer as posting.
    // Every such receive is removed.
    std::erase_if(receives, [&](const PostedReceive &receive) {
        return receive.tag == tag && receive.peer.jobid == peer->jobid &&
               receive.peer.vpid == peer->vpid;
    });
}

} // namespace

void rml_setup()
{
    // Descriptor -1 with no events: only event_active in schedule_delivery fires it.
    delivery = event_new(quill_event_base, -1, 0, on_delivery, nullptr);
    comm_enabled = true;
}

void rml_teardown()
{
    if (delivery)
        event_free(delivery);
    delivery = nullptr;
    // Pending messages are freed without running any callback.
    for (Message &message : outgoing)
        free_buffer(message.buffer);
    for (Message &message : unmatched)
        free_buffer(message.buffer);
    outgoing.clear();
    unmatched.clear();
    receives.clear();
    comm_enabled = false;
}

// Uses wildcard matching, so it answers whether a message from peer with tag would find a receive.
bool rml_has_receive(const quill_process_name_t &peer, quill_rml_tag_t tag)
{
    for (const PostedReceive &receive : receives)
        if (receive.tag == tag && names_match(receive.peer, peer))
            return true;
    return false;
}

} // namespace quill

// Positional initialisation, so the order must follow the fields of quill_rml_module_t.
quill_rml_module_t quill_rml = {
    quill::rml_enable_comm,    quill::rml_finalize,       quill::rml_get_contact_info,
    quill::rml_set_contact_info, quill::rml_ping,         quill::rml_send_buffer_nb,
    quill::rml_recv_buffer_nb, quill::rml_recv_cancel,
};
