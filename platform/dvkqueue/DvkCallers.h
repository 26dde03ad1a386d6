#pragma once
// Lanes kept per caller (its reply object). References are hashed by their
// object key alone, which the objects of several callers may share: a lane is
// the caller's by equivalence, its hash only finds it. _is_equivalent compares
// the references locally: no call to the caller. A nil caller has a lane too.
#include <map>
#include <tuple>

#include <omniORB4/CORBA.h>

namespace dvkq {

template <class Lane>
Lane& callerLaneFor(std::multimap<CORBA::ULong, Lane>& lanes, CORBA::Object_ptr caller) {
  const bool nil = CORBA::is_nil(caller);
  const CORBA::ULong key = nil ? 0 : caller->_hash(0x7fffffff);
  auto range = lanes.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    const bool laneNil = CORBA::is_nil(it->second.caller.in());
    if (nil ? laneNil : !laneNil && it->second.caller->_is_equivalent(caller)) return it->second;
  }
  Lane& lane = lanes.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())->second;
  lane.key = key;
  lane.caller = CORBA::Object::_duplicate(caller);
  return lane;
}

template <class Lane>
void eraseCallerLane(std::multimap<CORBA::ULong, Lane>& lanes, const Lane* lane) {
  auto range = lanes.equal_range(lane->key);
  for (auto it = range.first; it != range.second; ++it) {
    if (&it->second == lane) {
      lanes.erase(it);
      return;
    }
  }
}

}  // namespace dvkq
