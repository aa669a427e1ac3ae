#pragma once
// A link that lets the browser count itself online inside its network namespace.
//
// A namespace with nothing but loopback reads as "no network" to the browser: pages see
// navigator.onLine false and its offline events, and the browser skips the start-up work
// that a connection would prompt (loading its cookie store, say), which its first page
// then waits for. A pair of virtual Ethernet links whose ends both stay in the namespace,
// up, with one address of the documentation range (192.0.2.1/32) and no route, reads as a
// connection and reaches nothing: the relay stays the only way out.
namespace cordwell::platform {

// In a process that may configure the current network namespace. 0 or the errno; a
// kernel without virtual Ethernet links refuses with EOPNOTSUPP.
int addOnlineLink();

}  // namespace cordwell::platform
