#pragma once

// What the process needs before it does anything else: the character-type
// locale that the narrowing of wide USB strings to 8-bit text relies on.
// False when no locale at all could be set.
bool PlatformStartup();
