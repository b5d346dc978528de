#include "HalvornStream/net/RendezvousStore.h"

namespace halvorn {

std::string_view rendezvousKindName(RendezvousKind kind) {
  return kind == RendezvousKind::rendezvous ? "Rendezvous" : "Knock";
}

}  // namespace halvorn
