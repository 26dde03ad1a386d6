// The messages held until the dispatcher starts: on a standby instance the
// copies of the online instance's calls (released as they complete there,
// answer-only once the online instance computed their answer), on an online
// instance the calls accepted early in its start-up.
#include "DvkDispatcher.h"

#include <omniORB4/cdrStream.h>

#include <set>

#include "DvkEngineShared.h"

namespace dvkq {

bool Dispatcher::hold(EntryPtr entry) {
  std::lock_guard<std::mutex> guard(mu_);
  if (entry->copy != 0 && heldByCopy_.count(entry->copy) != 0) return false;  // freed here: makes no call
  holdLocked(std::move(entry));
  return true;
}

void Dispatcher::holdLocked(EntryPtr entry) {
  const uint64_t copy = entry->copy;
  held_.push_back(std::move(entry));
  if (copy != 0) heldByCopy_[copy] = std::prev(held_.end());
}

// ---------------------------------------------------------------------------
// Held messages, standby side

void Dispatcher::releaseHeld(const ULongLongList& copies) {
  std::vector<EntryPtr> done;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (CORBA::ULong i = 0; i < copies.length(); ++i) {
      auto it = heldByCopy_.find(copies[i]);
      if (it == heldByCopy_.end()) continue;
      done.push_back(std::move(*it->second));
      held_.erase(it->second);
      heldByCopy_.erase(it);
    }
  }
}

bool Dispatcher::forgetHeldExcept(const ULongLongList& copies, uint64_t from, std::vector<uint64_t>& missing) {
  std::vector<EntryPtr> forgotten;
  std::lock_guard<std::mutex> guard(mu_);
  if (running_) return false;
  std::set<uint64_t> keep;
  for (CORBA::ULong i = 0; i < copies.length(); ++i) keep.insert(copies[i]);
  for (auto it = held_.begin(); it != held_.end();) {
    const uint64_t copy = (*it)->copy;
    if (copy != 0 && copy < from && keep.count(copy) == 0) {
      heldByCopy_.erase(copy);
      forgotten.push_back(std::move(*it));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // Copies that never arrived, or that a restarted standby never had.
  for (uint64_t copy : keep)
    if (heldByCopy_.count(copy) == 0) missing.push_back(copy);
  return true;
}

// ---------------------------------------------------------------------------
// Answers of held copies, standby side

Dispatcher::HeldAnswer Dispatcher::holdAnswer(uint64_t copy, const CORBA::AnySeq& values) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = heldByCopy_.find(copy);
  if (it == heldByCopy_.end()) return HeldAnswer::Unknown;
  Entry& entry = **it->second;
  DvkMessage& message = *entry.msg;
  // The front of this instance built the same answer request, with presets:
  // rebuilt here from its packed values (the ORB's local objects only).
  message.unpack();
  CORBA::Request_ptr answer = message.replyRequest();
  CORBA::NVList_ptr args = CORBA::is_nil(answer) ? CORBA::NVList::_nil() : answer->arguments();
  bool fits = !CORBA::is_nil(args) && args->count() == values.length();
  for (CORBA::ULong i = 0; fits && i < values.length(); ++i) {
    CORBA::TypeCode_var have = args->item(i)->value()->type();
    CORBA::TypeCode_var got = values[i].type();
    fits = have->equivalent(got.in());
  }
  if (fits) {
    // Each value is decoded into the argument in place: a copy of an Any
    // that holds a nil reference could not be sent.
    cdrMemoryStream buffer;
    for (CORBA::ULong i = 0; i < values.length(); ++i) values[i].NP_marshalDataOnly(buffer);
    buffer.rewindInputPtr();
    for (CORBA::ULong i = 0; i < values.length(); ++i) args->item(i)->value()->NP_unmarshalDataOnly(buffer);
    entry.answerOnly = true;
  }
  message.pack();  // it waits again
  return fits ? HeldAnswer::Stored : HeldAnswer::Mismatch;
}

}  // namespace dvkq
