/*
 * Prints a TransferError as the word for its domain followed by its code, except that no failure
 * prints "none" alone.
 */
#include "download/list/transfer_error.h"

#include <ostream>

std::ostream& operator<<(std::ostream& out, const TransferError& error) {
    switch (error.domain) {
        case TransferError::Domain::None:
            return out << "none";
        case TransferError::Domain::Curl:
            return out << "curl " << error.code;
        case TransferError::Domain::Http:
            return out << "HTTP " << error.code;
        case TransferError::Domain::System:
            return out << "errno " << error.code;
        case TransferError::Domain::Stopped:
            return out << "stopped " << error.code;
    }
    // Reached only by a domain value outside the listed enumerators, such as one made by a cast;
    // the raw domain number is printed before the code.
    return out << "domain " << static_cast<int>(error.domain) << " " << error.code;
}
