#pragma once
// The application-state list writer front: Dorvek_AscOlsWriterIdl in front of AscOlsWriterIdl.
#include "Dorvek_AscOlsWriterIdl.hh"
#include "DvkFrontCall.h"
#include "DvkFrontDrux.h"
#include "DvkFrontServant.h"

DVK_FRONT_CLASSES(AscOlsWriter);

class Dorvek_AscOlsWriter_i : public DvkFront<Dorvek_AscOlsWriter_i, Dorvek_AscOlsWriterDRUX_TIE> {
 public:
  static const DvkFrontNames Names;
  explicit Dorvek_AscOlsWriter_i(const char* objectId) : DvkFront(objectId) {}

  virtual void modifyAndNotify(DVK_FRONT_ARGS, const char* text);
};
