// The last-heard cycle.
