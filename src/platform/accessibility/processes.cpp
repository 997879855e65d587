#include "platform/accessibility/processes.hpp"

#include "platform/process_table/process_table.hpp"

namespace palvren::platform::accessibility {

SystemProcessTable::SystemProcessTable(std::shared_ptr<process_table::ProcessTable> table,
                                       std::chrono::milliseconds listing_reuse, Now now,
                                       std::chrono::milliseconds name_reuse)
    : table_(table ? std::move(table) : process_table::default_process_table()),
      reuse_(listing_reuse),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      name_reuse_(name_reuse) {}

ProcessListing SystemProcessTable::list_processes() {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (listed_at_ && now >= *listed_at_ && now - *listed_at_ < reuse_) return listing_;
  ProcessListing listing;
  listing.started = true;
  std::map<std::int32_t, KnownName> names;
  for (const std::int32_t pid : table_->list_pids()) {
    auto known = names_.find(pid);
    if (known == names_.end() || now < known->second.read_at || now - known->second.read_at >= name_reuse_) {
      auto reading = table_->read_process(pid, process_table::kName);
      if (!reading) continue;  // ended meanwhile
      known = names_.insert_or_assign(pid, KnownName{std::move(reading->name), now}).first;
    }
    // A process without a name has no line.
    if (!known->second.name.empty()) {
      listing.output += std::to_string(pid);
      listing.output += ' ';
      listing.output += known->second.name;
      listing.output += '\n';
    }
    names.insert(names_.extract(known));
  }
  names_ = std::move(names);  // ended processes are forgotten
  ++table_reads_;
  listed_at_ = now;
  listing_ = listing;
  return listing;
}

bool SystemProcessTable::process_exists(std::int32_t pid) { return pid > 0 && table_->process_exists(pid); }

std::optional<std::string> SystemProcessTable::bundle_id_for_pid(std::int32_t pid) {
  return table_->bundle_id_for_pid(pid);
}

std::size_t SystemProcessTable::table_reads() const {
  std::lock_guard lock(mutex_);
  return table_reads_;
}

void SimulatedProcessTable::add_process(std::int32_t pid, std::string name, std::optional<std::string> bundle_id) {
  std::lock_guard lock(mutex_);
  processes_[pid] = Process{std::move(name), std::move(bundle_id)};
}

void SimulatedProcessTable::remove_process(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

void SimulatedProcessTable::set_listing_output(std::optional<std::string> output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
}

void SimulatedProcessTable::set_exit_status(int status) {
  std::lock_guard lock(mutex_);
  exit_status_ = status;
}

void SimulatedProcessTable::set_cannot_start(bool cannot_start) {
  std::lock_guard lock(mutex_);
  cannot_start_ = cannot_start;
}

std::size_t SimulatedProcessTable::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

ProcessListing SimulatedProcessTable::list_processes() {
  std::lock_guard lock(mutex_);
  ++listings_;
  ProcessListing out;
  if (cannot_start_) return out;
  out.started = true;
  out.exit_status = exit_status_;
  if (output_) {
    out.output = *output_;
  } else {
    for (const auto& [pid, process] : processes_) out.output += std::to_string(pid) + " " + process.name + "\n";
  }
  return out;
}

bool SimulatedProcessTable::process_exists(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  return processes_.contains(pid);
}

std::optional<std::string> SimulatedProcessTable::bundle_id_for_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second.bundle_id;
}

}  // namespace palvren::platform::accessibility
