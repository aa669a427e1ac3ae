#pragma once
// When "init" may go on without the browser's namespaces.
namespace cordwell {

// Whether `error`, from making the browser's namespaces, is the kernel refusing them
// (namespaces switched off, limited or forbidden to this user, or a kernel without
// them): then the session goes on with its cgroup alone. Anything else (a shortage of
// descriptors, processes or memory, a step that broke) is a failure of "init".
bool kernelRefusedNamespaces(int error);

}  // namespace cordwell
