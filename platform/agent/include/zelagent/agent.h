// A cloud agent for the PC: registrations, event delivery on an agent thread,
// and a scripted cloud that answers each request on an agent thread.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zel_cloud_api.h"

namespace zel {
namespace sim {

// How the cloud answers requests that match service and method ("" matches any).
// Later rules win over earlier ones while they have uses left.
// A refuse_create rule is consulted by create_request, before the request has
// a service or a method, so it takes the next creation whatever they say.
struct Rule {
  std::string service;
  std::string method;
  std::uint32_t status = 0;
  std::string text = "ok";
  int latency_ms = 0;
  bool refuse_create = false;  // create_request yields nothing
  bool refuse_send = false;    // send returns non-zero
  int count = -1;              // uses left; -1: for all
  // The request reaches the cloud and is never answered; an unload's flush
  // still answers it, so that the plug-in can free what it tied to it.
  bool drop = false;
};

// An answer the cloud will give: to which request, and when.
struct PendingAnswer {
  std::uint64_t seq = 0;
  std::string service;
  std::string method;
  std::chrono::steady_clock::time_point due;
};

struct RequestRecord {
  std::uint64_t seq = 0;
  std::string service;
  std::string method;
  std::string body;  // the body as sent, dumped with flags 0
  // The request's builder calls in order, blank-separated, send last
  // ("set_service set_method prepare set_body send").
  std::string calls;
  // The user data handed to send, as the callback will get it.
  void* user = nullptr;
  // When send took it, on the steady clock (an oracle measures deadlines from it).
  std::chrono::steady_clock::time_point sent_at{};
};

struct AnswerRecord {
  std::uint64_t seq = 0;  // of the request answered
  std::string service;
  std::string method;
  std::uint32_t status = 0;
  std::string text;
  bool flushed = false;  // given by set_flush, not by the cloud
  // How long the rule held the answer: its latency_ms, and that as scaled.
  int latency_ms = 0;
  double scaled_latency_ms = 0;
};

// A request the cloud never saw: creation or send refused by a rule.
struct Refusal {
  bool at_create = false;  // else the send was refused
  std::string service;     // empty for a refused creation
  std::string method;
  std::string body;  // as a request record's; empty for a refused creation
};

// The responses the agent has handed to callbacks: how many were made, how
// many came back through release_response, and how many have been destroyed
// (by release_response or by their callback). Each made response must be
// destroyed exactly once; one that is never destroyed has leaked.
struct ResponseCounts {
  std::size_t made = 0;
  std::size_t released = 0;
  std::size_t destroyed = 0;
  // release_response calls with no response: a callback that gave back what
  // it never had, or gave one back twice through a cleared pointer.
  std::size_t null_released = 0;
  // Responses left with the agent by a release_response that threw before
  // acting; freed with the agent, counted as destroyed only then.
  std::size_t abandoned = 0;
  // Responses of every agent of the process neither handed back nor
  // destroyed: what release_response still takes as made here.
  std::size_t live = 0;
};

struct Registration {
  std::vector<std::string> route;  // the three route texts
  std::vector<std::string> event;  // the two event texts
  ZelHandlerAPI* handler = nullptr;
  ZelEventCallback callback = nullptr;
  std::vector<std::string>* commands = nullptr;
};

namespace testing {

// Where an injected fault strikes: a call the plug-in makes, or the delivery
// of the answer to a request (counted per send).
enum class FaultAt { kCreateRequest, kSend, kReleaseResponse, kDelivery };

enum class FaultMode {
  kFails,               // create_request yields nothing; send returns -1
  kThrowsBefore,        // std::bad_alloc before anything is queued or released
  kThrowsAfter,         // send queues the answer, release_response destroys; then std::bad_alloc
  kAnswersInsideSend,   // send: the callback runs on the caller's thread before send returns
  kNullAnswer,          // delivery: the callback gets a null response
  kAnswersTwice,        // delivery: two callbacks, two responses, the same user data
  kNeverAnswers,        // delivery: the answer is kept, never given unless released
  kAnswersAfterUninit,  // delivery: the answer is kept until deliver_kept()
  kAnswersAgainLater,   // delivery: answered, and a second answer, the same user data, kept
                        // until deliver_kept(), and never given before the first
};

// One fault, applied once: to the matching call after skip others of its kind.
struct Fault {
  FaultAt at = FaultAt::kSend;
  FaultMode mode = FaultMode::kFails;
  int skip = 0;
};

// What the fault struck.
struct Struck {
  bool struck = false;
  // Requests sent (given a number) before it struck.
  std::uint64_t requests_before = 0;
  // The request it struck, for faults at send and at delivery: as it would
  // have been recorded (seq 0 where send refused or threw before acting).
  std::string service;
  std::string method;
  std::string body;
};

}  // namespace testing

class Agent final : public ZelCloudAPI {
 public:
  Agent(std::string agent_name, std::string route_a, std::string route_b, std::string route_c);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::unique_ptr<zel::CloudRequest> create_request() override;
  void release_response(zel::zelnc::Response* response) override;
  int connect_register(const char* const* route, const char* const* event, ZelHandlerAPI* handler,
                       ZelEventCallback callback, std::vector<std::string>* commands) override;

  void add_rule(Rule rule);
  void clear_rules();
  // The next count connect_register calls return -1.
  void fail_register(int count = 1);
  // Latencies run scale times their length.
  void set_latency_scale(double scale);

  // Manual mode: answers wait until answer_next releases them, oldest first.
  void set_manual(bool manual);
  // Answers the oldest held request with status and text on the agent thread;
  // false when none is held. The rule's status is used when status is absent.
  bool answer_next();
  bool answer_next(std::uint32_t status, const std::string& text = "ok");
  std::size_t held() const;

  // Queues event for the registered callback whose commands hold its
  // app_fields.event_params.command; false when no registration takes it.
  // The event is borrowed: the agent delivers a copy of its own and
  // releases it after the callback.
  bool deliver(json_t* event);
  // Forgets registrations and waits for a delivery in progress (a host that
  // unloads the plug-in).
  void clear_registrations();
  // Waits until every queued event has been handed to its callback and none
  // is in progress: a host that unloads after the events it sent, not
  // across them. False on time-out, or on the delivering thread itself.
  bool wait_delivered(std::chrono::milliseconds timeout);
  // Drops every answer not yet delivered, without calling back, and waits for
  // callbacks in progress: after it no call reaches the plug-in's code.
  void drop_pending();
  // While on, every answer pending or held, and every request sent, is
  // answered at once with status and text (rules are not consulted), marked
  // flushed. A host that unloads the plug-in lets it release what it tied to
  // each request this way, where drop_pending would leak it.
  void set_flush(bool on, std::uint32_t status = 1, const std::string& text = "unloading");

  // Waits until no event is queued and no answer is pending or held, and
  // extra (if given) returns true; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout, const std::function<bool()>& extra = {});
  // The same, but an answer scheduled for a request that awaited(seq) says
  // nobody waits for any more does not keep the agent from being idle.
  bool wait_idle(std::chrono::milliseconds timeout, const std::function<bool()>& extra,
                 const std::function<bool(std::uint64_t seq)>& awaited);

  std::vector<RequestRecord> requests() const;
  std::vector<AnswerRecord> answers() const;
  std::vector<Registration> registrations() const;
  void clear_records();
  // Whether requests and answers are recorded (default yes; refusals always
  // are). The benchmarks turn it off: the device's agent keeps no such record.
  void set_keep_records(bool keep);

  // Called on the agent's threads as requests arrive and answers go out.
  // Observers run one at a time on the answering thread, in the order the
  // requests, refusals and answers happened, outside the agent's lock.
  void set_on_request(std::function<void(const RequestRecord&)> fn);
  void set_on_answer(std::function<void(const AnswerRecord&)> fn);
  // Called for each refused request, like the observers above.
  void set_on_refusal(std::function<void(const Refusal&)> fn);
  // Called for each request the agent takes, on the caller's thread before
  // send returns, outside the agent's lock: what the caller had done when it
  // sent, unlike the observers above, which run later on the agent's thread.
  void set_on_send(std::function<void(const RequestRecord&)> fn);

  // Answers scheduled but not yet given (held ones not counted).
  std::size_t pending() const;
  // The same answers, oldest due first.
  std::vector<PendingAnswer> pending_answers() const;
  // Requests a "drop" rule took, never to be answered but by an unload.
  std::size_t dropped() const;
  std::vector<Refusal> refusals() const;
  ResponseCounts response_counts() const;

  // Fault injection for tests of hostile agents. Arming replaces an armed
  // fault that has not struck yet, and restarts the count of calls.
  void testing_inject(const testing::Fault& fault);
  void testing_clear_fault();
  // Whether the armed fault has struck.
  bool testing_fault_struck() const;
  testing::Struck testing_struck() const;
  // Called once as an armed fault strikes, on the thread of the call it
  // strikes and under the agent's lock: it may read the caller's state, never
  // call the agent. Stays set until replaced; empty: none.
  void testing_on_strike(std::function<void()> fn);
  // Called with each registration connect_register records, on the caller's
  // thread, outside the agent's lock and before connect_register returns: an
  // agent that hands over a command as soon as the lists are registered
  // calls the callback from here, on the thread that runs init. Empty: none.
  void testing_on_register(std::function<void(const Registration&)> fn);
  // Answers kept by kNeverAnswers and kAnswersAfterUninit. set_flush answers
  // them too; drop_pending drops them without calling back.
  std::size_t testing_kept() const;
  // Gives every kept answer now, on the agent thread, with its rule's status.
  void testing_deliver_kept();
  // About how much heap the agent holds for requests and answers it has
  // not given yet (queued, held, kept, dropped, waiting for a first answer)
  // and for its records, in glibc's chunks: what a host subtracts when it
  // measures the heap a caller's load left behind.
  std::size_t testing_held_bytes() const;
  // Whether the agent holds no answer at all (none queued, held, kept,
  // dropped or waiting for a first one) and calls nothing now: no callback
  // of its caller's is out with it.
  bool testing_quiet() const;
  // Requests taken, refused or thrown at so far: unchanged across a call,
  // nothing was sent meanwhile.
  std::size_t testing_requests_seen() const;
  // Sends that threw before taking their request (kThrowsBefore): the
  // caller cannot tell that from one taken, and may count its callback out.
  std::size_t testing_sends_thrown() const;
  // Tags each answer as it is kept with what tagger says of the callback it
  // goes to (called on the sending thread, outside the agent's lock, at
  // every send): a host with several copies of a library loaded in turn
  // tells by it which copy a kept answer lands in. Set before the first send.
  void testing_set_keep_tagger(std::function<std::uintptr_t(zelnc::Callback cb)> tagger);
  // Gives the kept answers whose tag which accepts (0 where no tagger was
  // set); the others stay kept. Returns the numbers of the requests answered.
  std::vector<std::uint64_t> testing_deliver_kept(
      const std::function<bool(std::uintptr_t tag)>& which);
  // Exceptions that escaped a callback into the agent. Once a fault has been
  // injected they are caught and counted here; before, one ends the process.
  std::size_t testing_escaped() const;
  // Misuse the device's agent would not survive, counted instead of crashing
  // so that a host can report it: a null response handed back, or one that
  // this agent did not make or that was handed back already.
  std::size_t testing_misuse() const;
  // From now on exceptions that escape a callback (answers and command
  // events alike) are caught and counted, without injecting a fault.
  void testing_catch_escapes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
}  // namespace zel
