#pragma once
// The sixteen statuses of the process, class 1, codes 900 to 915. Every servant
// source and the start-up source have them by including this header. The
// fronts read only KvoDvkReplyPreset: every answer that carries a status starts
// with it until the server's status replaces it.
#include "TefStatus.h"

inline const TefStatus KvoDvkInit(1, 900);
inline const TefStatus KvoDvkORB(1, 901);
inline const TefStatus KvoDvkStatus902(1, 902);
inline const TefStatus KvoDvkNoManager(1, 903);
inline const TefStatus KvoDvkEnvironmentDown(1, 904);
inline const TefStatus KvoDvkStatus905(1, 905);
inline const TefStatus KvoDvkStatus906(1, 906);
inline const TefStatus KvoDvkStatus907(1, 907);
inline const TefStatus KvoDvkStatus908(1, 908);
inline const TefStatus KvoDvkStatus909(1, 909);
inline const TefStatus KvoDvkStatus910(1, 910);
inline const TefStatus KvoDvkStatus911(1, 911);
inline const TefStatus KvoDvkStatus912(1, 912);
inline const TefStatus KvoDvkStatus913(1, 913);
inline const TefStatus KvoDvkStatus914(1, 914);
inline const TefStatus KvoDvkReplyPreset(1, 915);
