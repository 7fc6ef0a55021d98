"""Stand-in of the engine's core (events and execution phases), for tests and the demo."""
