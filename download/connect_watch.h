// Told when a request starts a connection of its own and when that connect is over (made,
// failed or abandoned), on the thread that drives the request. who names the request's
// handle: each handle has at most one connect under way.
// Thread: any; implementations guard their own state.
#pragma once

class IConnectWatch {
public:
    virtual void ConnectBegun(const void* who) = 0;
    virtual void ConnectEnded(const void* who) = 0;

protected:
    ~IConnectWatch() = default;
};
