// Told when a request starts a connection of its own and when that connect is over, on the
// thread that drives the request. who is what the watch was given with: each request has at
// most one connect under way.
// Thread: any; implementations guard their own state.
#pragma once

class IConnectWatch {
public:
    virtual void ConnectBegun(const void* who) = 0;
    // made: the connection is ready for the request (else it failed or was abandoned).
    virtual void ConnectEnded(const void* who, bool made) = 0;

protected:
    ~IConnectWatch() = default;
};
