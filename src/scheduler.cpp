// The scheduler.
