/*
 * Asks the kernel for the peer's user ID and compares it with ours; a failed query answers false.
 */
#include "services.h"

#include <sys/socket.h>
#include <unistd.h>

bool peer_is_same_user(qintptr socket_descriptor)
{
    struct ucred peer
    {
    };
    socklen_t size = sizeof peer;
    if (getsockopt(static_cast<int>(socket_descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) !=
        0) {
        return false;
    }
    return peer.uid == getuid();
}
