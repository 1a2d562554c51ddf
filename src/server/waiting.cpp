// How a protocol connection waits its turn in a service queue: rank hints,
// and the client may cancel by speaking.
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "base/queue.h"
#include "base/stream.h"
#include "server/server.h"

namespace {

// A line the client sent while we were busy may already sit in the stdio
// buffer, where polling the descriptor cannot see it.
bool hasBufferedInput(FILE *stream) {
    return stream->_IO_read_ptr < stream->_IO_read_end;
}

}  // namespace

bool Server::waitForService(ServiceQueue *queue, int slots) {
    logger().log(2, String::empty + "Server::waitForService " + slots);
    int position = queue->position(connectionNumber);
    int previous = position + 1;
    bool cancelled = false;
    while (position > slots) {
        if (position < previous) {
            logger().log(3, String::empty + "Server::waitForService" + " until " + (slots + 1) +
                                " now " + (position + 1));
            toClient("HINT", String::empty + "rank " + (position - slots));
        }
        if (silent || inStream == nullptr) {
            sleep(1);
        } else if (hasBufferedInput(inStream) || waitReadable(inStream, 1) != 0) {
            cancelled = true;
        }
        previous = position;
        position = queue->position(connectionNumber);
        if (position > slots && cancelled) {
            logger().log(2, "Server::waitForService cancelled");
            return true;
        }
    }
    if (cancelled) {
        logger().log(2, "Server::waitForService cancelled");
        return true;
    }
    logger().log(2, String::empty + "Server::waitForService " + position + " <= " + slots);
    return false;
}
