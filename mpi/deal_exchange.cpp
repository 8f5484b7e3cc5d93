// The asks and deals: rank 0 serving the asks and dealing to itself, the other ranks asking.
#include "deal_exchange.hpp"

#include <algorithm>

#include "team_messages.hpp"

namespace collision_mpi {
namespace {

// Carries slices from rank 0 to the other ranks and their finished lists back, with one tag for
// each direction. A rank sends an ask and holds the next until its deal arrives; the ask says what
// it lacks and, when due, lists what it finished. Rank 0 answers each ask it receives with one
// deal, and sets the lists aside until accept_lists finds their stamps in time. Its own share
// comes from the same plan through deal_to_self. finish() completes the sends still pending.
constexpr int ask_tag = 1;
constexpr int deal_tag = 2;

}  // namespace

deal_exchange::deal_exchange(MPI_Comm comm, team_figures& figures) : comm_(comm), figures_(figures) {
  MPI_Comm_size(comm_, &ranks_);
}

void deal_exchange::follow_pace(collision::team_desk& desk, clock::time_point now) {
  const std::size_t queued = desk.queued();
  figures_.slices_swept += pace_.follow(queued, now);
  // An empty queue counts as starvation only while more slices may come and threads still run; the
  // whole time since the last turn is then charged.
  if (queued == 0 && !deal_closed_ && !desk.threads_done()) figures_.starved_seconds += seconds(now - last_turn_);
  last_turn_ = now;
}

void deal_exchange::ready_plan(collision::team_desk& desk) {
  // The plan is built once and kept, because it remembers what has already been dealt.
  if (plan_ready_) return;
  plan_ = plan_dealer(desk.slices_to_deal(), static_cast<std::uint64_t>(ranks_));
  plan_ready_ = true;
}

void deal_exchange::serve_asks(collision::team_desk& desk, bool stopping) {
  ready_plan(desk);
  // Deals received are done with.
  while (!deals_in_flight_.empty()) {
    int sent = 0;
    MPI_Test(&deals_in_flight_.front().request, &sent, MPI_STATUS_IGNORE);
    // Only the front is tested, so a completed deal behind an unfinished one keeps its buffer
    // until a later call or finish().
    if (sent == 0) break;
    deals_in_flight_.pop_front();
  }
  std::vector<std::uint64_t> slices;
  std::vector<double> costs;
  std::vector<std::uint64_t> words;
  for (;;) {
    int arrived = 0;
    MPI_Status status;
    // The probe tells the sender and the length, so the buffer can be sized first and the receive
    // finds its message already there.
    MPI_Iprobe(MPI_ANY_SOURCE, ask_tag, comm_, &arrived, &status);
    if (arrived == 0) return;
    int count = 0;
    MPI_Get_count(&status, MPI_UINT64_T, &count);
    words.resize(static_cast<std::size_t>(count));
    MPI_Recv(words.data(), count, MPI_UINT64_T, status.MPI_SOURCE, ask_tag, comm_, MPI_STATUS_IGNORE);
    slice_ask ask = decode_ask(words);
    if (!ask.finished.empty()) {
      lists_to_accept_.push_back({status.MPI_SOURCE, ask.stamp, std::move(ask.finished), std::move(ask.census)});
    }
    slices.clear();
    costs.clear();
    if (!stopping && ask.wanted.most > 0) {
      plan_.deal(ask.wanted, [&](std::uint64_t slice) { return desk.slice_cost(slice); }, slices, costs);
    }
    // The entry is stored before the send because MPI reads its words until the request completes;
    // a local buffer would be gone too soon. Even an empty deal is sent, since the asker sends no
    // further ask until one arrives.
    deals_in_flight_.push_back({MPI_REQUEST_NULL, {}});
    std::vector<std::uint64_t>& sent = deals_in_flight_.back().words;
    encode_deal(stopping || plan_.done(), slices, costs, sent);
    MPI_Isend(sent.data(), static_cast<int>(sent.size()), MPI_UINT64_T, status.MPI_SOURCE, deal_tag, comm_,
              &deals_in_flight_.back().request);
    ++figures_.deal_messages;
    figures_.slices_dealt_by_message += slices.size();
    figures_.largest_deal = std::max<std::uint64_t>(figures_.largest_deal, slices.size());
  }
}

void deal_exchange::deal_to_self(collision::team_desk& desk, bool stopping, bool only_owner, std::uint64_t in_hand) {
  ready_plan(desk);
  if (deal_closed_) return;
  // The only owner deals itself the whole plan at once, as collision_sweep queues it: no other
  // machine could take a share.
  if (only_owner && !stopping) {
    const std::span<const std::uint64_t> rest = plan_.take_rest();
    desk.deal(rest);
    for (std::size_t n = 0; n < rest.size(); ++n) pace_.dealt(0.0);
    figures_.slices_dealt_to_self += rest.size();
  }
  if (!stopping) {
    if (const deal_request lacks = pace_.lacks(in_hand, {}); lacks.most > 0) {
      std::vector<std::uint64_t> slices;
      std::vector<double> costs;
      plan_.deal(lacks, [&](std::uint64_t slice) { return desk.slice_cost(slice); }, slices, costs);
      desk.deal(slices);
      for (const double cost : costs) pace_.dealt(cost);
      figures_.slices_dealt_to_self += slices.size();
    }
  }
  // Tested after dealing, so that the call that takes the last slices also closes the queue,
  // behind them.
  if (stopping || plan_.done()) {
    desk.close_deal();
    deal_closed_ = true;
  }
}

void deal_exchange::accept_lists(collision::team_desk& desk,
                                 const std::function<bool(int rank, std::uint64_t stamp)>& in_time) {
  const auto accepted = [&](const heard_list& h) {
    if (!in_time(h.rank, h.stamp)) return false;
    for (const collision::finished_slice& s : h.slices) desk.accept_finished(s);
    if (!h.census.empty()) desk.accept_census(static_cast<std::size_t>(h.rank), h.census);
    return true;
  };
  // remove_if applies the predicate exactly once to each element, so a list reaches the desk once
  // although accepting it has side effects. Lists not yet in time stay for the next call.
  lists_to_accept_.erase(std::remove_if(lists_to_accept_.begin(), lists_to_accept_.end(), accepted),
                         lists_to_accept_.end());
}

void deal_exchange::receive_deal(collision::team_desk& desk, bool owner) {
  int arrived = 0;
  MPI_Status status;
  MPI_Iprobe(0, deal_tag, comm_, &arrived, &status);
  if (arrived == 0) return;
  int count = 0;
  MPI_Get_count(&status, MPI_UINT64_T, &count);
  deal_words_.resize(static_cast<std::size_t>(count));
  MPI_Recv(deal_words_.data(), count, MPI_UINT64_T, 0, deal_tag, comm_, MPI_STATUS_IGNORE);
  asking_ = false;
  answer_time_ = clock::now() - asked_at_;
  const slice_deal deal = decode_deal(deal_words_);
  // The last deal can bring slices and the closed flag together, so the slices are queued before
  // the desk's deal is closed.
  if (!deal.slices.empty()) {
    desk.deal(deal.slices);
    for (std::size_t n = 0; n < deal.slices.size(); ++n) pace_.dealt(deal.cost(n));
  }
  // The queue of a rank that shares its owner's is closed by the owner alone.
  if (deal.closed && !deal_closed_ && owner) {
    desk.close_deal();
    deal_closed_ = true;
  }
}

void deal_exchange::ask_for_slices(collision::team_desk& desk, bool owner, bool stopping, std::uint64_t in_hand,
                                   const std::function<std::uint64_t()>& round_stamp) {
  if (asking_) receive_deal(desk, owner);
  // A rank that is not the owner learns of the closing from the shared desk, and needs it to
  // recognise its last list.
  if (!owner && !deal_closed_ && desk.deal_closed()) deal_closed_ = true;
  if (asking_ || listed_all_) return;
  // The last ask was received: its answer came.
  MPI_Wait(&ask_request_, MPI_STATUS_IGNORE);
  // The wait above must come before ask_words_ is encoded anew, as MPI may read that buffer until
  // the send completes.
  const clock::time_point now = clock::now();
  const bool may_want = owner && !deal_closed_ && !stopping;
  const deal_request lacks = may_want ? pace_.lacks(in_hand, answer_time_) : deal_request{};
  const bool want_slices = lacks.most > 0;
  // Once the threads have ended with no slice to come, a last list: nothing can finish after it.
  const bool last_list = (deal_closed_ || stopping) && desk.threads_done();
  // A census goes whole with each list, so that such lists go at most every report_interval;
  // without one, every ask lists what has finished.
  const bool list_due = last_list || now - last_report_ >= report_interval || (want_slices && !desk.takes_census());
  if (!want_slices && !list_due) return;
  std::vector<collision::finished_slice> finished;
  std::vector<std::uint8_t> census;
  if (list_due) {
    finished = desk.take_finished(desk.takes_census() ? &census : nullptr);
    last_report_ = now;
  }
  // Set even if the list proves empty and nothing is sent; later calls then return early.
  if (last_list) listed_all_ = true;
  if (!want_slices && finished.empty()) return;
  // A census travels only beside finished slices, as serve_asks keeps no list without them.
  if (finished.empty()) census.clear();
  // Stamped after the list was taken (see the header).
  const std::uint64_t stamp = round_stamp();
  // Only asks that list slices raise the latest stamp; a bare request leaves it alone.
  if (!finished.empty()) latest_stamp_ = std::max(latest_stamp_, stamp);
  encode_ask(lacks, stamp, finished, census, ask_words_);
  MPI_Isend(ask_words_.data(), static_cast<int>(ask_words_.size()), MPI_UINT64_T, 0, ask_tag, comm_, &ask_request_);
  asking_ = true;
  asked_at_ = now;
}

// Waits for every pending send, since their buffers are members that must outlive them. A send may
// complete only when its receiver takes the message, so the other side must still be receiving.
void deal_exchange::finish() {
  for (deal_in_flight& deal : deals_in_flight_) MPI_Wait(&deal.request, MPI_STATUS_IGNORE);
  deals_in_flight_.clear();
  MPI_Wait(&ask_request_, MPI_STATUS_IGNORE);
}

}  // namespace collision_mpi
