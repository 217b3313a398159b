// Compiles with the engine's usage requirements alone: the layers below the
// bridge are all reachable.
#include "common/log.h"
#include "common/results.h"
#include "player/player_internal.h"
#include "queue/packet_queue.h"
#include "soundmill/soundmill.h"
#include "source/source.h"

int layering_probe() { return OPEN_OK; }
