#pragma once
// The servant base and the tie of one front, from its module name:
//
//   DVK_FRONT_CLASSES(Tsc)
//
// declares Dorvek_TscDRUX (servant base over POA_Dorvek_TscIdl, fronts/base) and
// the template Dorvek_TscDRUX_TIE<T>, which owns its servant T, lives in POA 0
// under the name "Dorvek_TscIdl" and forwards every operation of the front
// interface to T through omniidl's tie (setPriority, kvo_implementation,
// kvo_host and isAlive reach T's KvoDvkModule base).
#include "KvoServantBase.h"

#define DVK_FRONT_CLASSES(Module)                                                                       \
  DVK_FRONT_DRUX(Module);                                                                               \
  template <class T>                                                                                    \
  class Dorvek_##Module##DRUX_TIE : public Dorvek_##Module##DRUX, public POA_Dorvek_##Module##Idl_tie<T> { \
   public:                                                                                              \
    explicit Dorvek_##Module##DRUX_TIE(T* servant)                                                      \
        : Dorvek_##Module##DRUX(static_cast<CORBA::Octet>(0)), POA_Dorvek_##Module##Idl_tie<T>(servant, 1) {} \
    /* Both bases answer these; the front answers with the servant base's POA */                        \
    /* and with the queue library's names, through the tie. */                                          \
    PortableServer::POA_ptr _default_POA() override { return Dorvek_##Module##DRUX::_default_POA(); }    \
    char* kvo_implementation() override { return POA_Dorvek_##Module##Idl_tie<T>::kvo_implementation(); } \
    char* kvo_host() override { return POA_Dorvek_##Module##Idl_tie<T>::kvo_host(); }                    \
    void isAlive() override { POA_Dorvek_##Module##Idl_tie<T>::isAlive(); }                              \
  }
