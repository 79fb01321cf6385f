#pragma once

// Whether the test runs under Wine, whose sockets differ from Windows' where
// a test must tell them apart (a closed socket's pending send is not
// cancelled there).
bool RunsUnderWine();
