// Keeps the fakes library non-empty before the first simulated peer exists.
