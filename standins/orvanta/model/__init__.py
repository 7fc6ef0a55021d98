"""Stand-in of the engine's models, for tests and the demo."""
