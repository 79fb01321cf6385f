#pragma once

// Port kinds, as the command line's keyword table gives them and the link opens them.
constexpr int PORT_COM = 1;
constexpr int PORT_USB = 2;
