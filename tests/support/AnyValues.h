#pragma once
// Values of any IDL type, made from its type code, compared and written out:
// so that one table-driven test can call every front operation with values of
// the right types and check what arrives.
#include <omniORB4/CORBA.h>

#include <string>

namespace anyvalues {

// A value of the type, every part filled and set apart by the seed: numbers
// from seed + 1, strings "v<seed>...", sequences of one to three elements, a
// char from 'a' on. References take `object` (nil when not given).
CORBA::Any make(CORBA::ORB_ptr orb, CORBA::TypeCode_ptr type, unsigned seed,
                CORBA::Object_ptr object = CORBA::Object::_nil());

// The type's empty value: 0, false, an empty string, an empty sequence, a
// struct of empty members, a nil reference.
CORBA::Any empty(CORBA::ORB_ptr orb, CORBA::TypeCode_ptr type);

// The same type (aliases aside) and the same value, as the wire carries it.
bool equal(CORBA::ORB_ptr orb, const CORBA::Any& a, const CORBA::Any& b);

// Readable form for test messages: 'x', 42, "text", {a, b}, [1, 2], nil.
std::string text(CORBA::ORB_ptr orb, const CORBA::Any& value);

}  // namespace anyvalues
