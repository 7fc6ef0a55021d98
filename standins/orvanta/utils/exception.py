"""Stand-in of the engine's errors that strategies see, for tests and the demo."""


class OrvantaError(Exception):
    pass


class InvalidArgument(OrvantaError):
    """A strategy API call was given an argument that its rules refuse."""


class PhaseError(OrvantaError):
    """A strategy API function was called in a phase in which it is not allowed."""
