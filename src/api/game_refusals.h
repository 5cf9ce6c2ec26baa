#pragma once

#include "models/game_auth.h"

namespace api {

// The only two refusals the game endpoints send as JSON; always with status 403.
inline const models::YggdrasilError LoginRefusal{
    "ForbiddenOperationException", "Invalid credentials. Invalid username or password."};
inline const models::YggdrasilError TokenRefusal{"ForbiddenOperationException", "Invalid token."};

}  // namespace api
