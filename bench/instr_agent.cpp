// The agent stand-in as a shared library of its own, for the instruction
// counts only: its code is the static zelagent library, taken whole.
