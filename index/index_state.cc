/*
 * Hands out the one index layer state, built on first use.
 */
#include "index/index_state.h"

namespace velm {

IndexLayerState& IndexLayer() {
  static IndexLayerState state;
  return state;
}

}  // namespace velm
