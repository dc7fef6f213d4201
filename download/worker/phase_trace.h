// Where a run's time goes: the worker marks each phase of each file as it happens, for the
// benchmark and for anyone asking why a download took as long as it did. Off unless a trace is
// handed to the worker; a mark costs a clock read and a line.
// Thread: marked from every thread of a run (the worker's, its lanes); an implementation must
// take marks from several at once.
#pragma once

#include <cstdint>

class IPhaseTrace {
public:
    enum class Phase {
        Begin,       // the file is begun; value: its listed size
        Answer,      // its request has an answer; value: milliseconds from request to answer
        FirstByte,   // its first byte of this attempt is on disk
        Ranges,      // the rest comes in ranges from here; value: the connections
        LastByte,    // every byte is on disk; value: milliseconds spent waiting for the next
                     // bytes in order while ranges were in flight
        Flushed,     // the file's own flush is over; value: its milliseconds
        Hashed,      // its checksum is known; value: milliseconds waited for it after the last
                     // byte (the hash runs beside the transfer)
        Verified,    // value: 1 when the checksum matches, 0 when not
        RunFlushed,  // the run's flush of the folder is over (file -1); value: its milliseconds
    };

    virtual ~IPhaseTrace() = default;
    // bytes: the file's bytes on disk at that moment.
    virtual void Mark(int32_t file, Phase phase, uint64_t bytes, uint64_t value) = 0;

    static const char* Name(Phase phase);
};
