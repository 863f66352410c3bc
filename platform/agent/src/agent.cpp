// The PC's cloud agent. Two threads: the worker answers requests from a
// deadline queue (and runs the observers), the event thread hands command
// events to the registered callbacks. Neither sleeps per request; both wait
// on condition variables.
#include "zelagent/agent.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "zel/ptr_deleter.h"
#include "zelutils/bounded_record.h"

namespace zel {
namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using JsonPtr = std::unique_ptr<json_t, zel::PtrDeleter<json_t>>;
using TextPtr = std::unique_ptr<char, zel::PtrDeleter<char>>;

// An empty pattern is a wildcard and anything else must be equal, so a rule with both fields left
// empty takes any request.
bool matches(const std::string& pattern, const std::string& value) {
  return pattern.empty() || pattern == value;
}

// The body stays the caller's. A null body, or one that jansson cannot dump either way, yields the
// text "null", so a record has some body text in each case.
std::string dump_body(const json_t* body) {
  if (body == nullptr) {
    return "null";
  }
  TextPtr text(json_dumps(body, 0));
  if (!text) {
    // A scalar body has no text with flags 0; still show what was sent.
    text.reset(json_dumps(body, JSON_ENCODE_ANY));
  }
  return text ? std::string(text.get()) : std::string("null");
}

// The command name of an event: app_fields.event_params.command.
const char* event_command(json_t* event) {
  // Jansson's getters return null for a null or wrongly typed value, so a missing level anywhere
  // falls through to a null result without checks. The returned text belongs to event and lives no
  // longer than it.
  json_t* params = json_object_get(json_object_get(event, "app_fields"), "event_params");
  return json_string_value(json_object_get(params, "command"));
}

// Responses made by any agent of the process and neither handed back nor
// destroyed yet, by address: a host may give a response of one agent back
// through another. The serial tells a reused address from the response that
// had it before. Never destroyed: callbacks may outlive static destruction.
class LiveResponses {
 public:
  std::uint64_t add(const zelnc::Response* response) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t serial = ++next_serial_;
    live_[response] = serial;
    return serial;
  }
  bool take(const zelnc::Response* response) {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.erase(response) != 0;
  }
  // The response was destroyed by its callback, which may do so instead of
  // handing it back: its entry goes, unless the address is another's now.
  void ended(const zelnc::Response* response, std::uint64_t serial) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = live_.find(response);
    if (at != live_.end() && at->second == serial) {
      live_.erase(at);
    }
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.size();
  }

 private:
  std::mutex mu_;
  std::uint64_t next_serial_ = 0;
  std::map<const zelnc::Response*, std::uint64_t> live_;
};

LiveResponses& live_responses() {
  static LiveResponses* instance = new LiveResponses;
  return *instance;
}

}  // namespace

namespace detail {

struct AgentState {
  // One entry of the worker's queue: an answer to give, or an observer call.
  struct Item {
    enum class Kind { kRequest, kRefusal, kAnswer } kind = Kind::kAnswer;
    RequestRecord request;  // kRequest, and the request answered for kAnswer
    Refusal refusal;
    zelnc::Callback cb = nullptr;
    void* user = nullptr;
    std::uint32_t status = 0;
    std::string text;
    bool flushed = false;
    int latency_ms = 0;            // the rule's
    double scaled_latency_ms = 0;  // as it runs
    bool null_answer = false;      // injected: the callback gets no response
    bool twice = false;            // injected: two callbacks
    bool again = false;            // injected: the second answer of kAnswersAgainLater
    std::uintptr_t tag = 0;        // the keep tagger's, for the callback of the send
  };
  struct Event {
    JsonPtr json;
    ZelEventCallback callback = nullptr;
    std::uint64_t generation = 0;
  };
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  // Shared with each response's owner, which may outlive the agent.
  struct Counters {
    std::atomic<std::size_t> made{0};
    std::atomic<std::size_t> released{0};
    std::atomic<std::size_t> destroyed{0};
    std::atomic<std::size_t> null_released{0};
    std::atomic<std::size_t> abandoned{0};
  };

  mutable std::mutex mu;
  std::condition_variable work_cv;   // the worker's queue changed
  std::condition_variable event_cv;  // the event queue changed
  std::condition_variable idle_cv;   // something finished
  // Set under mu and tested by both loops before they wait, so a stop cannot slip in between the
  // test and the wait.
  bool stop = false;

  std::vector<Rule> rules;
  int register_failures = 0;
  // Applied when a request is sent; a later change does not move answers already queued.
  double latency_scale = 1.0;
  bool manual = false;
  bool keep_records = true;
  // While set, a send skips the rules, the delivery faults, manual mode and the latency.
  bool flush = false;
  std::uint32_t flush_status = 1;
  std::string flush_text;

  std::uint64_t next_seq = 1;
  // Breaks ties between entries due at the same instant, so they run in the order pushed. A notice
  // pushed as (t, 4) runs before its zero-latency answer at (t, 5).
  std::uint64_t next_key = 0;
  std::map<Key, Item> queue;
  // Answers waiting in manual mode, in the order sent. They keep the agent from being idle but are
  // not part of pending().
  std::deque<Item> held;
  // Covers an item that has left the queue but is not finished; without it the agent would look
  // idle in that gap.
  bool worker_busy = false;
  // Narrower than worker_busy: set for answers, not for request or refusal notices, so
  // drop_pending need not wait for those observers.
  bool worker_in_plugin = false;

  std::deque<Event> events;
  std::uint64_t generation = 0;
  bool event_busy = false;

  std::vector<RequestRecord> request_log;
  std::vector<AnswerRecord> answer_log;
  std::vector<Refusal> refusal_log;
  std::size_t refusals_seen = 0;        // refused, or thrown at before it was taken
  std::size_t thrown_before_taken = 0;  // sends that threw before taking the request
  std::vector<Registration> registrations;
  // Held by shared pointer because a response's deleter may run after the agent is destroyed and
  // still has to count.
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();

  std::function<void(const RequestRecord&)> on_request;
  std::function<void(const AnswerRecord&)> on_answer;
  std::function<void(const Refusal&)> on_refusal;
  std::function<void(const RequestRecord&)> on_send;
  std::function<void(const Registration&)> on_register;

  // The injected fault, if any, and the answers it keeps back.
  bool fault_armed = false;
  testing::Fault fault;
  int fault_seen = 0;
  bool fault_struck = false;
  testing::Struck struck;
  std::function<void()> on_strike;
  std::atomic<bool> fault_pending{false};  // armed and not struck: read without mu
  std::atomic<bool> faults_used{false};
  std::atomic<std::size_t> escaped{0};
  std::deque<Item> kept;
  std::function<std::uintptr_t(zelnc::Callback)> keep_tagger;  // set before the first send
  // Requests whose second answer (kAnswersAgainLater) waits for the first:
  // a second answer given early is held here until the first is given.
  std::set<std::uint64_t> first_pending;
  std::map<std::uint64_t, std::vector<Item>> after_first;
  // Responses a throwing release_response did not take: freed with the agent.
  std::vector<std::unique_ptr<zelnc::Response>> abandoned;
  std::deque<Item> dropped;  // taken by a "drop" rule
  std::atomic<std::size_t> misuse{0};

  std::thread worker;
  std::thread event_thread;

  // Caller holds mu. notify false: the caller wakes the worker once it has
  // let go of mu, so that the worker does not wake only to wait for it.
  void push(Clock::time_point due, Item item, bool notify = true) {
    queue.emplace(Key{due, next_key++}, std::move(item));
    if (notify) {
      work_cv.notify_one();
    }
  }

  // The rule that answers service/method at send, consumed; default when none.
  Rule take_send_rule(const std::string& service, const std::string& method) {
    // Newest first. After an unlimited rule A and then a rule B with count 2, two matching sends
    // get B and the third gets A, because B's count has reached 0 and is skipped. A negative count
    // is left as it is. Caller holds mu.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->refuse_create || it->count == 0 || !matches(it->service, service) ||
          !matches(it->method, method)) {
        continue;
      }
      if (it->count > 0) {
        --it->count;
      }
      return *it;
    }
    return Rule{};
  }

  // Caller holds mu. Same newest-first search and the same counting as for sends, but service and
  // method are not compared.
  bool take_create_refusal() {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->refuse_create && it->count != 0) {
        if (it->count > 0) {
          --it->count;
        }
        return true;
      }
    }
    return false;
  }

  // Caller holds mu. True when the armed fault takes this call of kind at.
  bool take_fault(testing::FaultAt at, testing::FaultMode& mode) {
    if (!fault_armed || fault_struck || fault.at != at) {
      return false;
    }
    if (fault_seen++ != fault.skip) {
      return false;
    }
    fault_struck = true;
    fault_pending.store(false);
    mode = fault.mode;
    struck.struck = true;
    struck.requests_before = next_seq - 1;
    if (on_strike) {
      on_strike();
    }
    return true;
  }

  // Caller holds mu. What the fault struck at send or delivery.
  void struck_request(const std::string& service, const std::string& method,
                      const std::string& body) {
    struck.service = service;
    struck.method = method;
    struck.body = body;
  }

  // A callback into the plug-in. Once faults are in use an exception that
  // escapes it is counted instead of ending the process.
  void call_back(zelnc::Callback cb, zelnc::Response* response, void* user) {
    if (!faults_used.load()) {
      cb(response, user);
      return;
    }
    try {
      cb(response, user);
    } catch (...) {
      escaped.fetch_add(1);
    }
  }

  // Makes the response(s) of item and hands them to its callback; mu not held.
  void give(Item& item) {
    if (item.null_answer) {
      call_back(item.cb, nullptr, item.user);
      return;
    }
    const int times = item.twice ? 2 : 1;
    for (int i = 0; i < times; ++i) {
      // The owner goes with the response, so its deleter counts the response's end.
      std::shared_ptr<Counters> counts = counters;
      auto* response = new zelnc::Response;
      const std::uint64_t serial = live_responses().add(response);
      std::shared_ptr<std::string> owner(new std::string(item.text),
                                         [counts, response, serial](std::string* text) {
                                           delete text;
                                           live_responses().ended(response, serial);
                                           counts->destroyed.fetch_add(1);
                                         });
      counts->made.fetch_add(1);
      response->status = item.status;
      response->text = zelnc::ResponseText(owner->data(), owner->size());
      response->owner = std::move(owner);
      // The callback owns the response from here on.
      call_back(item.cb, response, item.user);
    }
  }

  void refuse(Refusal refusal) {
    ++refusals_seen;
    zel::standin::keep_record(refusal_log, refusal);
    Item item;
    item.kind = Item::Kind::kRefusal;
    item.refusal = std::move(refusal);
    push(Clock::now(), std::move(item));
  }

  int send(const std::string& service, const std::string& method, const json_t* body,
           zelnc::Callback cb, void* user, const std::string& calls = std::string()) {
    // Outside the lock: the tagger is the host's and may look at its own tables.
    const std::uintptr_t tag = keep_tagger ? keep_tagger(cb) : 0;
    std::unique_lock<std::mutex> lock(mu);
    testing::FaultMode mode = testing::FaultMode::kFails;
    const bool faulty = fault_pending.load() && take_fault(testing::FaultAt::kSend, mode);
    if (faulty) {
      struck_request(service, method, dump_body(body));
    }
    if (faulty && mode == testing::FaultMode::kFails) {
      refuse(Refusal{false, service, method, dump_body(body)});
      return -1;
    }
    if (faulty && mode == testing::FaultMode::kThrowsBefore) {
      ++refusals_seen;  // seen, though not taken
      ++thrown_before_taken;
      throw std::bad_alloc();
    }
    const bool inside = faulty && mode == testing::FaultMode::kAnswersInsideSend;
    Item inline_answer;
    RequestRecord taken;
    const int sent = send_locked(service, method, body, cb, user, inside ? &inline_answer : nullptr,
                                 calls, &taken, tag);
    auto observe = sent >= 0 ? on_send : nullptr;
    if (inside && sent >= 0 && keep_records) {
      zel::standin::keep_record(
          answer_log, AnswerRecord{inline_answer.request.seq, service, method, inline_answer.status,
                                   inline_answer.text, false});
    }
    lock.unlock();
    if (sent > 0) {
      work_cv.notify_one();
    }
    if (observe) {
      observe(taken);
    }
    if (inside && sent >= 0) {
      // On the caller's thread, before send returns; no observer sees it.
      give(inline_answer);
    }
    if (faulty && mode == testing::FaultMode::kThrowsAfter && sent >= 0) {
      throw std::bad_alloc();
    }
    return sent < 0 ? -1 : 0;
  }

  // Caller holds mu. -1 when the send is refused, 1 when the worker has
  // something new to do, 0 when the answer is held.
  int send_locked(const std::string& service, const std::string& method, const json_t* body,
                  zelnc::Callback cb, void* user, Item* inline_answer = nullptr,
                  const std::string& calls = std::string(), RequestRecord* taken = nullptr,
                  std::uintptr_t tag = 0) {
    Rule rule = flush ? Rule{} : take_send_rule(service, method);
    if (rule.refuse_send) {
      refuse(Refusal{false, service, method, dump_body(body)});
      return -1;
    }
    RequestRecord record{next_seq++, service, method, dump_body(body), calls, user, Clock::now()};
    if (keep_records) {
      zel::standin::keep_record(request_log, record);
    }
    if (taken != nullptr) {
      *taken = record;
    }

    const auto now = Clock::now();
    // A notice only calls the observer; without one it would be a wake-up
    // of the worker for nothing.
    if (on_request) {
      Item notice;
      notice.kind = Item::Kind::kRequest;
      notice.request = record;
      push(now, std::move(notice), false);
    }

    Item answer;
    answer.request = std::move(record);
    answer.cb = cb;
    answer.user = user;
    answer.status = rule.status;
    answer.text = rule.text;
    answer.tag = tag;
    if (inline_answer != nullptr) {
      *inline_answer = std::move(answer);
      return on_request ? 1 : 0;
    }
    testing::FaultMode mode = testing::FaultMode::kFails;
    if (!flush && fault_pending.load() && take_fault(testing::FaultAt::kDelivery, mode)) {
      struck_request(answer.request.service, answer.request.method, answer.request.body);
      struck.requests_before = answer.request.seq - 1;  // not the one struck
      if (mode == testing::FaultMode::kNullAnswer) {
        answer.null_answer = true;
      } else if (mode == testing::FaultMode::kAnswersTwice) {
        answer.twice = true;
      } else if (mode == testing::FaultMode::kNeverAnswers ||
                 mode == testing::FaultMode::kAnswersAfterUninit) {
        kept.push_back(std::move(answer));
        return on_request ? 1 : 0;
      } else if (mode == testing::FaultMode::kAnswersAgainLater) {
        Item second = answer;
        second.again = true;
        kept.push_back(std::move(second));
        first_pending.insert(answer.request.seq);
      }
    }
    if (flush) {
      flush_item(answer);
      push(now, std::move(answer), false);
      return 1;
    }
    if (rule.drop) {
      dropped.push_back(std::move(answer));
      return on_request ? 1 : 0;
    }
    if (manual) {
      held.push_back(std::move(answer));
      return on_request ? 1 : 0;
    }
    const double ms = std::max(0, rule.latency_ms) * latency_scale;
    answer.latency_ms = std::max(0, rule.latency_ms);
    answer.scaled_latency_ms = ms;
    const auto delay =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    push(now + delay, std::move(answer), false);
    return 1;
  }

  void flush_item(Item& item) const {
    item.status = flush_status;
    item.text = flush_text;
    item.flushed = true;
  }

  // Caller holds mu. Every answer waiting or held becomes due now.
  void flush_all() {
    std::vector<Item> items;
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->second.kind == Item::Kind::kAnswer) {
        items.push_back(std::move(it->second));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& item : held) {
      items.push_back(std::move(item));
    }
    held.clear();
    for (auto& item : kept) {
      items.push_back(std::move(item));
    }
    kept.clear();
    for (auto& waiting : after_first) {
      for (auto& item : waiting.second) {
        items.push_back(std::move(item));
      }
    }
    after_first.clear();
    first_pending.clear();
    for (auto& item : dropped) {
      items.push_back(std::move(item));
    }
    dropped.clear();
    const auto now = Clock::now();
    for (auto& item : items) {
      flush_item(item);
      push(now, std::move(item));
    }
  }

  // Runs one queue item with mu released; returns with mu held again.
  void run_item(std::unique_lock<std::mutex>& lock, Item item) {
    worker_busy = true;
    if (item.kind == Item::Kind::kRequest) {
      auto fn = on_request;
      lock.unlock();
      if (fn) fn(item.request);
    } else if (item.kind == Item::Kind::kRefusal) {
      auto fn = on_refusal;
      lock.unlock();
      if (fn) fn(item.refusal);
    } else {
      const std::uint64_t seq = item.request.seq;
      const bool first_of_two = !item.again && first_pending.count(seq) != 0;
      // The request's texts are not needed after this record: moved, not copied.
      AnswerRecord record{item.request.seq,
                          std::move(item.request.service),
                          std::move(item.request.method),
                          item.status,
                          item.text,
                          item.flushed,
                          item.flushed ? 0 : item.latency_ms,
                          item.flushed ? 0.0 : item.scaled_latency_ms};
      if (keep_records) {
        zel::standin::keep_record(answer_log, record);
      }
      auto fn = on_answer;
      worker_in_plugin = true;
      lock.unlock();
      if (fn) fn(record);
      give(item);
      if (first_of_two) {
        // The first answer is out: a second one asked for meanwhile follows it.
        lock.lock();
        first_pending.erase(seq);
        const auto waiting = after_first.find(seq);
        if (waiting != after_first.end()) {
          for (auto& second : waiting->second) {
            push(Clock::now(), std::move(second));
          }
          after_first.erase(waiting);
        }
        lock.unlock();
      }
    }
    lock.lock();
    worker_busy = false;
    worker_in_plugin = false;
    idle_cv.notify_all();
  }

  void worker_loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      if (queue.empty()) {
        // A wake-up is only a hint; the loop tests stop and the queue again, which also covers
        // spurious ones.
        work_cv.wait(lock);
        continue;
      }
      auto first = queue.begin();
      // Copied, because the entry may be erased while wait_until has mu released.
      const auto due = first->first.first;
      if (due > Clock::now()) {
        // A push of something due sooner ends this wait early, and the next round reads the new
        // first entry.
        work_cv.wait_until(lock, due);
        continue;
      }
      // Moved out before running, since run_item releases mu and others may then change the queue.
      Item item = std::move(first->second);
      queue.erase(first);
      run_item(lock, std::move(item));
    }
  }

  void event_loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      if (events.empty()) {
        event_cv.wait(lock);
        continue;
      }
      Event event = std::move(events.front());
      events.pop_front();
      if (event.generation != generation) {
        idle_cv.notify_all();
        continue;  // its registration is gone
      }
      event_busy = true;
      lock.unlock();
      if (!faults_used.load()) {
        event.callback(event.json.get());
      } else {
        try {
          event.callback(event.json.get());
        } catch (...) {
          escaped.fetch_add(1);
        }
      }
      event.json.reset();
      lock.lock();
      event_busy = false;
      idle_cv.notify_all();
    }
  }

  // Caller holds lock. Waits until no answer callback runs, unless the caller
  // is that callback.
  void wait_worker_out_of_plugin(std::unique_lock<std::mutex>& lock) {
    // The flag is cleared by the worker itself after the callback returns, so waiting here on that
    // thread would not end.
    if (std::this_thread::get_id() == worker.get_id()) {
      return;
    }
    idle_cv.wait(lock, [this] { return !worker_in_plugin; });
  }

  bool idle_locked() const {
    return events.empty() && !event_busy && queue.empty() && held.empty() && !worker_busy;
  }
  // Idle but for answers to requests that awaited says nobody waits for.
  bool idle_locked(const std::function<bool(std::uint64_t)>& awaited) const {
    if (!events.empty() || event_busy || !held.empty() || worker_busy) {
      return false;
    }
    return std::none_of(queue.begin(), queue.end(), [&awaited](const auto& kv) {
      return kv.second.kind != Item::Kind::kAnswer || awaited(kv.second.request.seq);
    });
  }
};

}  // namespace detail

// Impl is private to Agent. Deriving it from a named struct lets AgentRequest point to the same
// state.
struct Agent::Impl : detail::AgentState {};

namespace {

// Collects a request and touches no shared state until send, so the builder calls take no lock. It
// holds a plain pointer to the agent's state, so the agent must outlive it.
class AgentRequest final : public zel::CloudRequest {
 public:
  explicit AgentRequest(detail::AgentState* impl) : impl_(impl) {}

  CloudRequest& prepare() override {
    called("prepare");
    return *this;
  }
  CloudRequest& set_method(const std::string& method) override {
    called("set_method");
    method_ = method;
    return *this;
  }
  CloudRequest& set_body(json_t* body) override {
    called("set_body");
    // Takes over the caller's reference and replaces an earlier body, including members added to
    // it.
    body_.reset(body);
    return *this;
  }
  CloudRequest& add_string(const char* name, const char* value) override {
    called("add_string");
    // A null value, or text that jansson rejects as invalid UTF-8, adds no member, though an empty
    // body object is still created.
    JsonPtr text(value != nullptr ? json_string(value) : nullptr);
    return add_member(name, text.release());
  }
  CloudRequest& add_json(const char* name, json_t* value) override {
    called("add_json");
    return add_member(name, value);
  }
  CloudRequest& add_member(const char* name, json_t* value) {
    // Owned from the start, so the reference is released when name is null and the value goes
    // nowhere.
    JsonPtr owned(value);
    if (!body_) {
      body_.reset(json_object());
    }
    if (name != nullptr && owned) {
      // json_object_set_new takes the reference even when it fails.
      json_object_set_new(body_.get(), name, owned.release());
    }
    return *this;
  }
  CloudRequest& set_service(const std::string& service) override {
    called("set_service");
    service_ = service;
    return *this;
  }
  int send(zelnc::Callback cb, void* user) override {
    // A repeated send or a null callback is turned away before the agent sees it, so it leaves
    // neither a request record nor a refusal.
    if (sent_ || cb == nullptr) {
      return -1;
    }
    // Set before the outcome is known: a request whose send was refused cannot be sent again.
    sent_ = true;
    called("send");
    return impl_->send(service_, method_, body_.get(), cb, user, calls_);
  }

 private:
  void called(const char* name) {
    calls_ += calls_.empty() ? "" : " ";
    calls_ += name;
  }

  std::string calls_;
  detail::AgentState* impl_;
  std::string service_;
  std::string method_;
  JsonPtr body_;
  bool sent_ = false;
};

}  // namespace

Agent::Agent(std::string agent_name_in, std::string route_a_in, std::string route_b_in,
             std::string route_c_in)
    : impl_(std::make_unique<Impl>()) {
  agent_name = std::move(agent_name_in);
  route_a = std::move(route_a_in);
  route_b = std::move(route_b_in);
  route_c = std::move(route_c_in);
  // The threads start last, once the names and routes are in place.
  impl_->worker = std::thread([this] { impl_->worker_loop(); });
  impl_->event_thread = std::thread([this] { impl_->event_loop(); });
}

Agent::~Agent() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
    impl_->work_cv.notify_all();
    impl_->event_cv.notify_all();
  }
  // Waits for a callback in progress, so the agent must not be destroyed from one of its own
  // callbacks, where a thread would join itself.
  impl_->worker.join();
  impl_->event_thread.join();
  // Answers never given created no response; events release their reference.
}

std::unique_ptr<zel::CloudRequest> Agent::create_request() {
  bool throws_after = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    testing::FaultMode mode = testing::FaultMode::kFails;
    // Checked before the rules, so a creation the fault refuses or throws out of does not use up a
    // refuse_create rule.
    if (impl_->fault_pending.load() && impl_->take_fault(testing::FaultAt::kCreateRequest, mode)) {
      if (mode == testing::FaultMode::kFails) {
        impl_->refuse(Refusal{true, {}, {}, {}});
        return nullptr;
      }
      if (mode == testing::FaultMode::kThrowsBefore) {
        throw std::bad_alloc();
      }
      throws_after = mode == testing::FaultMode::kThrowsAfter;
    }
    if (impl_->take_create_refusal()) {
      impl_->refuse(Refusal{true, {}, {}, {}});
      return nullptr;
    }
  }
  auto request = std::make_unique<AgentRequest>(impl_.get());
  // The finished request is destroyed as the exception leaves, and nothing has been queued for it.
  if (throws_after) {
    throw std::bad_alloc();
  }
  return request;
}

void Agent::release_response(zel::zelnc::Response* response) {
  testing::FaultMode mode = testing::FaultMode::kFails;
  bool faulty = false;
  if (impl_->fault_pending.load()) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    faulty = impl_->take_fault(testing::FaultAt::kReleaseResponse, mode);
  }
  if (faulty && mode == testing::FaultMode::kThrowsBefore) {
    // Not taken: the caller cannot know, so the agent keeps it until its end.
    if (response != nullptr) {
      live_responses().take(response);
      std::lock_guard<std::mutex> lock(impl_->mu);
      impl_->abandoned.emplace_back(response);
      impl_->counters->abandoned.fetch_add(1);
    }
    throw std::bad_alloc();
  }
  // Said on stderr as well as counted: a device's agent would not survive either.
  if (response == nullptr) {
    impl_->counters->null_released.fetch_add(1);
    impl_->misuse.fetch_add(1);
    std::fputs("agent stand-in: misuse: release_response(nullptr)\n", stderr);
    return;
  }
  if (!live_responses().take(response)) {
    // Handed back twice, or never made here: deleting it would be a double free.
    impl_->misuse.fetch_add(1);
    std::fputs("agent stand-in: misuse: a response handed back twice or not made here\n", stderr);
    return;
  }
  impl_->counters->released.fetch_add(1);
  delete response;
  if (faulty && mode == testing::FaultMode::kThrowsAfter) {
    throw std::bad_alloc();
  }
}

int Agent::connect_register(const char* const* route, const char* const* event,
                            ZelHandlerAPI* handler, ZelEventCallback callback,
                            std::vector<std::string>* commands) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->register_failures > 0) {
    --impl_->register_failures;
    return -1;
  }
  if (route == nullptr || event == nullptr || callback == nullptr || commands == nullptr) {
    return -1;
  }
  Registration reg;
  for (int i = 0; i < 3; ++i) {
    reg.route.emplace_back(route[i] != nullptr ? route[i] : "");
  }
  for (int i = 0; i < 2; ++i) {
    reg.event.emplace_back(event[i] != nullptr ? event[i] : "");
  }
  reg.handler = handler;
  reg.callback = callback;
  reg.commands = commands;
  impl_->registrations.push_back(reg);
  const auto on_register = impl_->on_register;
  lock.unlock();
  if (on_register) {
    on_register(reg);
  }
  return 0;
}

void Agent::add_rule(Rule rule) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->rules.push_back(std::move(rule));
}

void Agent::clear_rules() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->rules.clear();
}

void Agent::fail_register(int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->register_failures = std::max(0, count);
}

void Agent::set_latency_scale(double scale) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Zero, a negative scale or NaN all become 0, which makes answers due at once.
  impl_->latency_scale = scale > 0 ? scale : 0.0;
}

void Agent::set_manual(bool manual) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->manual = manual;
  if (!manual) {
    // Leaving manual mode gives every held answer now, oldest first.
    const auto now = Clock::now();
    while (!impl_->held.empty()) {
      // One due time for all leaves their order to next_key.
      impl_->push(now, std::move(impl_->held.front()));
      impl_->held.pop_front();
    }
  }
}

bool Agent::answer_next() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->held.empty()) {
    return false;
  }
  // Due at once. A held answer was set aside before its latency was worked out, so its record
  // shows 0 for both latencies.
  impl_->push(Clock::now(), std::move(impl_->held.front()));
  impl_->held.pop_front();
  return true;
}

bool Agent::answer_next(std::uint32_t status, const std::string& text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->held.empty()) {
    return false;
  }
  detail::AgentState::Item item = std::move(impl_->held.front());
  impl_->held.pop_front();
  item.status = status;
  item.text = text;
  impl_->push(Clock::now(), std::move(item));
  return true;
}

std::size_t Agent::held() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->held.size();
}

bool Agent::deliver(json_t* event) {
  const char* command = event_command(event);
  if (command == nullptr) {
    return false;
  }
  // A copy, not a reference: reference counts of one value shared between
  // threads are not safe, and the caller may release its own at once.
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const Registration& reg : impl_->registrations) {
    const auto& names = *reg.commands;
    if (std::find(names.begin(), names.end(), command) == names.end()) {
      continue;
    }
    impl_->events.push_back(
        detail::AgentState::Event{JsonPtr(json_deep_copy(event)), reg.callback, impl_->generation});
    impl_->event_cv.notify_one();
    return true;
  }
  return false;
}

void Agent::clear_registrations() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->registrations.clear();
  // Events queued from now on carry the new number; older ones no longer match it.
  ++impl_->generation;
  impl_->events.clear();
  impl_->idle_cv.notify_all();
  // On the event thread the callback would be waiting for its own end.
  if (std::this_thread::get_id() != impl_->event_thread.get_id()) {
    impl_->idle_cv.wait(lock, [this] { return !impl_->event_busy; });
  }
}

bool Agent::wait_delivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (std::this_thread::get_id() == impl_->event_thread.get_id()) {
    return false;
  }
  return impl_->idle_cv.wait_for(lock, timeout,
                                 [this] { return impl_->events.empty() && !impl_->event_busy; });
}

void Agent::set_flush(bool on, std::uint32_t status, const std::string& text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->flush = on;
  impl_->flush_status = status;
  impl_->flush_text = text;
  if (on) {
    // Done in the same hold of mu as switching the mode on, so no send can fall between the two
    // and escape the flush.
    impl_->flush_all();
  }
}

void Agent::drop_pending() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Observer notices stay: they call the host's code, not the plug-in's.
  for (auto it = impl_->queue.begin(); it != impl_->queue.end();) {
    if (it->second.kind == detail::AgentState::Item::Kind::kAnswer) {
      it = impl_->queue.erase(it);
    } else {
      ++it;
    }
  }
  impl_->held.clear();
  impl_->kept.clear();
  impl_->after_first.clear();
  impl_->first_pending.clear();
  impl_->dropped.clear();
  impl_->idle_cv.notify_all();
  impl_->wait_worker_out_of_plugin(lock);
}

bool Agent::wait_idle(std::chrono::milliseconds timeout, const std::function<bool()>& extra) {
  return wait_idle(timeout, extra, {});
}

bool Agent::wait_idle(std::chrono::milliseconds timeout, const std::function<bool()>& extra,
                      const std::function<bool(std::uint64_t seq)>& awaited) {
  const auto deadline = Clock::now() + timeout;
  // extra looks at state the agent is not told about, so it is asked again
  // every few milliseconds; the agent's own state wakes the wait at once.
  constexpr auto kRecheck = std::chrono::milliseconds(5);
  std::unique_lock<std::mutex> lock(impl_->mu);
  for (;;) {
    if ((awaited ? impl_->idle_locked(awaited) : impl_->idle_locked())) {
      if (!extra) {
        return true;
      }
      lock.unlock();
      const bool done = extra();
      lock.lock();
      if (done && (awaited ? impl_->idle_locked(awaited) : impl_->idle_locked())) {
        return true;
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    impl_->idle_cv.wait_until(lock, extra ? std::min(deadline, now + kRecheck) : deadline);
  }
}

std::vector<RequestRecord> Agent::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->request_log;
}

std::vector<AnswerRecord> Agent::answers() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->answer_log;
}

std::vector<Registration> Agent::registrations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->registrations;
}

std::vector<Refusal> Agent::refusals() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->refusal_log;
}

void Agent::set_keep_records(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keep_records = keep;
}

void Agent::clear_records() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Only the logs are emptied: sequence numbers go on and the response counts stay.
  impl_->request_log.clear();
  impl_->answer_log.clear();
  impl_->refusal_log.clear();
}

ResponseCounts Agent::response_counts() const {
  ResponseCounts counts;
  counts.made = impl_->counters->made.load();
  counts.released = impl_->counters->released.load();
  counts.destroyed = impl_->counters->destroyed.load();
  counts.null_released = impl_->counters->null_released.load();
  counts.abandoned = impl_->counters->abandoned.load();
  counts.live = live_responses().size();
  return counts;
}

std::size_t Agent::pending() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The queue also holds notices, which are not counted. An answer being given has already left
  // the queue.
  return static_cast<std::size_t>(std::count_if(
      impl_->queue.begin(), impl_->queue.end(),
      [](const auto& kv) { return kv.second.kind == detail::AgentState::Item::Kind::kAnswer; }));
}

std::vector<PendingAnswer> Agent::pending_answers() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<PendingAnswer> answers;
  for (const auto& kv : impl_->queue) {
    if (kv.second.kind == detail::AgentState::Item::Kind::kAnswer) {
      answers.push_back(PendingAnswer{kv.second.request.seq, kv.second.request.service,
                                      kv.second.request.method, kv.first.first});
    }
  }
  return answers;
}

std::size_t Agent::dropped() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->dropped.size();
}

void Agent::testing_inject(const testing::Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fault = fault;
  impl_->fault_armed = true;
  impl_->fault_seen = 0;
  impl_->fault_struck = false;
  impl_->struck = testing::Struck{};
  impl_->faults_used.store(true);
  impl_->fault_pending.store(true);
}

void Agent::testing_clear_fault() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // fault_struck is left alone, so a test can clear the fault and still ask whether it struck.
  // Answers already kept also stay.
  impl_->fault_armed = false;
  impl_->fault_pending.store(false);
}

bool Agent::testing_fault_struck() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->fault_struck;
}

std::size_t Agent::testing_kept() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->kept.size();
}

void Agent::testing_deliver_kept() {
  testing_deliver_kept([](std::uintptr_t) { return true; });
}

void Agent::testing_set_keep_tagger(std::function<std::uintptr_t(zelnc::Callback cb)> tagger) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keep_tagger = std::move(tagger);
}

std::vector<std::uint64_t> Agent::testing_deliver_kept(
    const std::function<bool(std::uintptr_t tag)>& which) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const auto now = Clock::now();
  std::deque<detail::AgentState::Item> left;
  std::vector<std::uint64_t> given;
  while (!impl_->kept.empty()) {
    auto& item = impl_->kept.front();
    if (!which(item.tag)) {
      left.push_back(std::move(item));
    } else if (item.again && impl_->first_pending.count(item.request.seq) != 0) {
      // A second answer never comes before the first.
      given.push_back(item.request.seq);
      impl_->after_first[item.request.seq].push_back(std::move(item));
    } else {
      given.push_back(item.request.seq);
      impl_->push(now, std::move(item));
    }
    impl_->kept.pop_front();
  }
  impl_->kept = std::move(left);
  return given;
}

namespace {

// What a block of n bytes takes from glibc's heap: a header word, rounded
// up to two words, at least four (none for no block).
std::size_t chunk(std::size_t n) {
  if (n == 0) {
    return 0;
  }
  const std::size_t word = sizeof(std::size_t);
  const std::size_t size = (n + word + 2 * word - 1) & ~(2 * word - 1);
  return std::max(size, 4 * word);
}

// A string's own block, where it has one (past the short-string buffer).
std::size_t bytes_of(const std::string& s) {
  return s.capacity() > 15 ? chunk(s.capacity() + 1) : 0;
}

std::size_t bytes_of(const RequestRecord& r) {
  return bytes_of(r.service) + bytes_of(r.method) + bytes_of(r.body) + bytes_of(r.calls);
}

std::size_t bytes_of(const Refusal& r) {
  return bytes_of(r.service) + bytes_of(r.method) + bytes_of(r.body);
}

std::size_t bytes_of(const detail::AgentState::Item& item) {
  return sizeof(item) + bytes_of(item.request) + bytes_of(item.refusal) + bytes_of(item.text);
}

// A map's node: the value after the tree's four words.
constexpr std::size_t kTreeNode = 4 * sizeof(void*);

}  // namespace

std::size_t Agent::testing_held_bytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::size_t total = 0;
  for (const auto& kv : impl_->queue) {
    total += chunk(kTreeNode + sizeof(kv)) - sizeof(kv.second) + bytes_of(kv.second);
  }
  for (const auto* items : {&impl_->held, &impl_->kept, &impl_->dropped}) {
    for (const auto& item : *items) {
      total += bytes_of(item);
    }
  }
  for (const auto& kv : impl_->after_first) {
    total += chunk(kTreeNode + sizeof(kv)) + chunk(kv.second.capacity() * sizeof(kv.second[0]));
    for (const auto& item : kv.second) {
      total += bytes_of(item) - sizeof(item);
    }
  }
  total += impl_->first_pending.size() * chunk(kTreeNode + sizeof(std::uint64_t));
  total += chunk(impl_->refusal_log.capacity() * sizeof(Refusal));
  for (const auto& r : impl_->refusal_log) {
    total += bytes_of(r);
  }
  total += chunk(impl_->request_log.capacity() * sizeof(RequestRecord));
  for (const auto& r : impl_->request_log) {
    total += bytes_of(r);
  }
  total += chunk(impl_->answer_log.capacity() * sizeof(AnswerRecord));
  for (const auto& a : impl_->answer_log) {
    total += bytes_of(a.service) + bytes_of(a.method) + bytes_of(a.text);
  }
  total += impl_->abandoned.size() * chunk(sizeof(zelnc::Response));
  return total;
}

bool Agent::testing_quiet() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->idle_locked() && impl_->kept.empty() && impl_->dropped.empty() &&
         impl_->after_first.empty();
}

std::size_t Agent::testing_requests_seen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<std::size_t>(impl_->next_seq) + impl_->refusals_seen;
}

std::size_t Agent::testing_sends_thrown() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->thrown_before_taken;
}

std::size_t Agent::testing_escaped() const { return impl_->escaped.load(); }

std::size_t Agent::testing_misuse() const { return impl_->misuse.load(); }

void Agent::testing_catch_escapes() { impl_->faults_used.store(true); }

testing::Struck Agent::testing_struck() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->struck;
}

void Agent::testing_on_strike(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_strike = std::move(fn);
}

void Agent::testing_on_register(std::function<void(const Registration&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_register = std::move(fn);
}

void Agent::set_on_send(std::function<void(const RequestRecord&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_send = std::move(fn);
}

void Agent::set_on_request(std::function<void(const RequestRecord&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Takes effect from the next send, since a request sent with no observer set queues no notice.
  // The answer and refusal observers are looked up when their item runs.
  impl_->on_request = std::move(fn);
}

void Agent::set_on_answer(std::function<void(const AnswerRecord&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_answer = std::move(fn);
}

void Agent::set_on_refusal(std::function<void(const Refusal&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_refusal = std::move(fn);
}

}  // namespace sim
}  // namespace zel
