// Base data types through Any and CDR, as the fronts and callbacks use them.
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>

#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "KvoBaseLists.hh"
#include "KvoMessageTag.hh"
#include "KvoStatusIdl.hh"
#include "PlinAin.hh"

namespace {

// Strings need the ORB's code sets, so values with strings are encoded only
// once an ORB exists (no object adapter, no endpoint).
void needOrb() {
  // A function-local static, so the ORB is created on the first call only, with no arguments, and
  // kept for the rest of the process. Only values that contain strings need it.
  static CORBA::ORB_var orb = [] {
    int argc = 0;
    return CORBA::ORB_init(argc, nullptr);
  }();
}

// Copies exactly bufSize bytes starting at the stream's buffer, which is the whole encoding
// written so far.
std::vector<unsigned char> bytesOf(cdrMemoryStream& s) {
  const unsigned char* p = static_cast<const unsigned char*>(s.bufPtr());
  return std::vector<unsigned char>(p, p + s.bufSize());
}

// The Any as a receiver sees it: encoded, decoded by the first extraction.
CORBA::Any* receivedCopy(const CORBA::Any& sent) {
  // Marshals the Any, type code and value, into a memory stream, rewinds it and unmarshals it into
  // a new Any. The caller owns the result; each caller wraps it in Any_var.
  cdrMemoryStream wire;
  sent >>= wire;
  wire.rewindInputPtr();
  auto* received = new CORBA::Any;
  *received <<= wire;
  return received;
}

TEST(StatusIdl, NegativeWordsSurviveAnyAndCdr) {
  KvoStatusIdl s;
  s.major = -1;
  s.minor = -2;

  CORBA::Any a;
  a <<= s;
  s.major = 7;  // copying insertion: the Any keeps its own value
  const KvoStatusIdl* p = nullptr;
  // Extraction to a const pointer does not copy: the pointer refers to the Any's own value and is
  // valid while a lives.
  ASSERT_TRUE(a >>= p);
  EXPECT_EQ(p->major, -1);
  EXPECT_EQ(p->minor, -2);

  cdrMemoryStream out;  // this host's byte order (little-endian)
  // Restores -1, since the value was changed to show that insertion copies.
  s.major = -1;
  s >>= out;
  // Two Short fields of two bytes each, low byte first: -1 encodes as FF FF and -2 as FE FF.
  const std::vector<unsigned char> expected = {0xFF, 0xFF, 0xFE, 0xFF};
  EXPECT_EQ(bytesOf(out), expected);
  cdrMemoryStream in(out.bufPtr(), out.bufSize());
  KvoStatusIdl back;
  back <<= in;
  EXPECT_EQ(back.major, -1);
  EXPECT_EQ(back.minor, -2);
}

TEST(StatusIdl, ExtractionFromReceivedAnyDecodesOnceAndKeepsThePointer) {
  KvoStatusIdl s;
  s.major = 1;
  s.minor = 915;
  CORBA::Any sent;
  sent <<= s;
  CORBA::Any_var received = receivedCopy(sent);
  const KvoStatusIdl* first = nullptr;
  const KvoStatusIdl* second = nullptr;
  ASSERT_TRUE(received.in() >>= first);
  ASSERT_TRUE(received.in() >>= second);
  // Both extractions return the same pointer: the value is decoded once and the Any keeps that
  // decoded copy.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->major, 1);
  EXPECT_EQ(first->minor, 915);
}

TEST(StatusIdl, ExtractionOfAnotherTypeFailsWithNull) {
  KvoTimeValIdl t;
  t.sec = 1;
  t.usec = 2;
  CORBA::Any holdsTime;
  holdsTime <<= t;
  CORBA::Any empty;
  CORBA::Any_var receivedTime = receivedCopy(holdsTime);
  // Three Anys are tried: a time value inserted locally, an empty Any, and a time value still in
  // received form. Extracting a status must fail in each case and leave the pointer null.
  for (const CORBA::Any* a : std::initializer_list<const CORBA::Any*>{&holdsTime, &empty, &receivedTime.in()}) {
    const KvoStatusIdl* p = nullptr;
    EXPECT_FALSE(*a >>= p);
    EXPECT_EQ(p, nullptr);
  }
  const KvoTimeValIdl* back = nullptr;
  ASSERT_TRUE(receivedTime.in() >>= back);  // the failed tries left the Any as it was
  EXPECT_EQ(back->usec, 2u);
}

TEST(FixedStructs, EncodeToTheirExactWidth) {
  cdrMemoryStream out;
  KvoTimeValIdl t;
  t.sec = 0x01020304;
  t.usec = 5;
  t >>= out;
  // sec fills four bytes, low byte first, and usec fills four more; the struct takes 8 bytes with
  // no padding.
  const std::vector<unsigned char> expected = {0x04, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytesOf(out), expected);
}

TEST(MessageTag, CopyOwnsItsStringsAndTravelsInOrder) {
  needOrb();
  KvoMessageTag tag;
  // A default-constructed tag holds empty strings, not null ones.
  EXPECT_STREQ(tag.environment.in(), "");
  EXPECT_STREQ(tag.name.in(), "");
  tag.environment = CORBA::string_dup("env");
  tag.name = CORBA::string_dup("client");
  tag.pid = 1;
  tag.time = 2;
  tag.index = 3;
  tag.nbPhysEnvRunning = 4;
  // The copy duplicates its strings, so giving the original a new name leaves the copy's name as
  // "client".
  KvoMessageTag* copy = new KvoMessageTag(tag);
  tag.name = CORBA::string_dup("changed");
  EXPECT_STREQ(copy->name.in(), "client");

  CORBA::Any a;
  // Deleting the copy right after insertion shows that the Any keeps its own value.
  a <<= *copy;
  delete copy;
  CORBA::Any_var received = receivedCopy(a);
  const KvoMessageTag* back = nullptr;
  ASSERT_TRUE(received.in() >>= back);
  EXPECT_STREQ(back->environment.in(), "env");
  EXPECT_STREQ(back->name.in(), "client");
  EXPECT_EQ(back->pid, 1u);
  EXPECT_EQ(back->nbPhysEnvRunning, 4u);
}

template <class List>
void checkListRoundTrip(const List& list) {
  CORBA::Any a;
  a <<= list;
  CORBA::Any_var received = receivedCopy(a);
  const List* back = nullptr;
  ASSERT_TRUE(received.in() >>= back);
  ASSERT_EQ(back->length(), list.length());
  cdrMemoryStream wire;
  list >>= wire;
  cdrMemoryStream in(wire.bufPtr(), wire.bufSize());
  List decoded;
  decoded <<= in;
  ASSERT_EQ(decoded.length(), list.length());
  for (CORBA::ULong i = 0; i < list.length(); ++i) {
    EXPECT_EQ(std::memcmp(&(*back)[i], &list[i], sizeof list[i]), 0) << "Any, element " << i;
    EXPECT_EQ(std::memcmp(&decoded[i], &list[i], sizeof list[i]), 0) << "CDR, element " << i;
  }
}

TEST(Lists, StatusAndPlinAinListsKeepOrderAndValues) {
  StatusIdlList statuses;
  // An empty list must also round-trip with length 0.
  checkListRoundTrip(statuses);
  statuses.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    // This gives majors 0, -1, -2 and minors 900, 901, 902, so negative values get checked too.
    statuses[i].major = static_cast<CORBA::Short>(-static_cast<int>(i));
    statuses[i].minor = static_cast<CORBA::Short>(900 + i);
  }
  checkListRoundTrip(statuses);

  PlinAinList pa;
  checkListRoundTrip(pa);
  pa.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) {
    // This gives plin 1, 2, 3 and ain -100, -101, -102.
    pa[i].plin = static_cast<CORBA::Long>(i + 1);
    pa[i].ain = -static_cast<CORBA::Long>(i + 100);
  }
  checkListRoundTrip(pa);
}

// An alias type code, the ORB sequence type code it should wrap, and its expected repository id
// and name.
struct AliasCase {
  CORBA::TypeCode_ptr alias;
  CORBA::TypeCode_ptr sequence;
  const char* id;
  const char* name;
};

TEST(BaseLists, AliasesWrapTheOrbsOwnSequences) {
  // Checked at compile time: each list type is the ORB's own sequence type, not a new class.
  static_assert(std::is_same<LongList, CORBA::LongSeq>::value, "");
  static_assert(std::is_same<ULongList, CORBA::ULongSeq>::value, "");
  static_assert(std::is_same<LongLongList, CORBA::LongLongSeq>::value, "");
  static_assert(std::is_same<ULongLongList, CORBA::ULongLongSeq>::value, "");
  static_assert(std::is_same<FloatList, CORBA::FloatSeq>::value, "");
  static_assert(std::is_same<DoubleList, CORBA::DoubleSeq>::value, "");
  static_assert(std::is_same<StringList, CORBA::StringSeq>::value, "");
  static_assert(std::is_same<OctetList, CORBA::OctetSeq>::value, "");
  const AliasCase cases[] = {
      {_tc_LongList, CORBA::_tc_LongSeq, "IDL:LongList:1.0", "LongList"},
      {_tc_ULongList, CORBA::_tc_ULongSeq, "IDL:ULongList:1.0", "ULongList"},
      {_tc_LongLongList, CORBA::_tc_LongLongSeq, "IDL:LongLongList:1.0", "LongLongList"},
      {_tc_ULongLongList, CORBA::_tc_ULongLongSeq, "IDL:ULongLongList:1.0", "ULongLongList"},
      {_tc_FloatList, CORBA::_tc_FloatSeq, "IDL:FloatList:1.0", "FloatList"},
      {_tc_DoubleList, CORBA::_tc_DoubleSeq, "IDL:DoubleList:1.0", "DoubleList"},
      {_tc_StringList, CORBA::_tc_StringSeq, "IDL:StringList:1.0", "StringList"},
      {_tc_OctetList, CORBA::_tc_OctetSeq, "IDL:OctetList:1.0", "OctetList"},
  };
  for (const AliasCase& tc : cases) {
    EXPECT_EQ(tc.alias->kind(), CORBA::tk_alias) << tc.id;
    EXPECT_STREQ(tc.alias->id(), tc.id);
    EXPECT_STREQ(tc.alias->name(), tc.name);
    CORBA::TypeCode_var content = tc.alias->content_type();
    // equal requires the alias content to be exactly the ORB sequence; equivalent also accepts the
    // alias in place of the sequence.
    EXPECT_TRUE(content->equal(tc.sequence)) << tc.id;
    EXPECT_TRUE(tc.alias->equivalent(tc.sequence)) << tc.id;
  }
  // The object type is an alias of plain string.
  EXPECT_EQ(_tc_KvoObjectIdl->kind(), CORBA::tk_alias);
  CORBA::TypeCode_var str = _tc_KvoObjectIdl->content_type();
  EXPECT_EQ(str->kind(), CORBA::tk_string);
}

TEST(BaseLists, AliasValueExtractsAsTheOrbSequence) {
  LongList values;
  values.length(2);
  values[0] = -5;
  values[1] = 6;
  CORBA::Any a;
  a <<= values;  // inserted with the ORB's own sequence type code
  const CORBA::LongSeq* back = nullptr;
  // The value went in under the ORB's own sequence type code, so extraction as that sequence type
  // succeeds.
  ASSERT_TRUE(a >>= back);
  EXPECT_EQ((*back)[0], -5);
}

}  // namespace
