#include "fake_image_payload.h"

#include "image_payload.h"

namespace {

const uint8_t* fake_payload = nullptr;
uint64_t fake_span = 0;

}  // namespace

void fake_image_payload_set(const uint8_t* member, uint64_t relocation_span) {
  fake_payload = member;
  fake_span = relocation_span;
}

const uint8_t* image_payload() { return fake_payload; }

uint64_t image_relocation_span() { return fake_span; }
