/*
 * Lines connections up for a service and makes them wait for their turn. ServiceQueue is a bounded
 * first-in, first-out list of connection numbers under one mutex; when one leaves, those behind it
 * move up. Server::waitForService looks at its own position about once a second until it is low
 * enough or the client cancels. It takes nothing out of the queue, so entering before and leaving
 * after are the caller's part.
 */
#include "server/queue.h"

#include <unistd.h>

#include <cstdio>

#include "base/exception.h"
#include "base/log.h"
#include "base/socket.h"
#include "server/server.h"

ServiceQueue::ServiceQueue(int capacity) : entries(capacity > 0 ? capacity : 0), cap(capacity) {}

void ServiceQueue::enter(int connectionNumber) {
    std::lock_guard<std::mutex> guard(mutex);
    if (count >= cap) throw new Exception("too many users at the same time");
    entries[count++] = connectionNumber;
}

void ServiceQueue::leave(int connectionNumber) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < count; i++) {
        if (entries[i] != connectionNumber) continue;
        for (int j = i + 1; j < count; j++) entries[j - 1] = entries[j];
        count--;
        return;
    }
}

int ServiceQueue::position(int connectionNumber) {
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < count; i++) {
        if (entries[i] == connectionNumber) return i;
    }
    // A number that is not queued gets the place it would have if it entered now, not an error
    // value.
    return count;
}

int ServiceQueue::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return count;
}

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
    // One more than the position, so that the first pass reports a rank too.
    int previous = position + 1;
    bool cancelled = false;
    // Positions count from 0, so slots + 1 connections pass: with slots 0 the one at 0 goes on,
    // and the one at 2 is told rank 2.
    while (position > slots) {
        if (position < previous) {
            logger().log(3, String::empty + "Server::waitForService" + " until " + (slots + 1) +
                                " now " + (position + 1));
            toClient("HINT", String::empty + "rank " + (position - slots));
        }
        if (silent || inStream == nullptr) {
            sleep(1);
        } else if (hasBufferedInput(inStream) || waitReadable(inStream, 1) != 0) {
            // The input is not read here, its arrival is enough. The cancel holds even if the turn
            // comes up in the same second.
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
