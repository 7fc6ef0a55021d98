"""Code run in child processes by the algo store's tests (importable by spawned interpreters)."""

import logging


def algo_worker(algo_path, minute_path, start_min, end_min, barrier, results):
    from orvanta.environment import Environment
    from orvanta.model.instrument import Instrument
    from orvanta_mod_bellwarth_data.data_sources.local_depot import AlgoStore

    messages = []

    class Keep(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    logging.getLogger("orvanta.user_system").addHandler(Keep())
    logging.getLogger("orvanta.user_system").setLevel(logging.INFO)
    Environment()
    instrument = Instrument({"order_book_id": "A", "contract_multiplier": 1, "type": "CS"})
    store = AlgoStore(algo_path, minute_path)
    barrier.wait(timeout=60)
    try:
        bars = store.get_bars(instrument, start_min, end_min)
        results.put((bars.tobytes(), messages))
    except BaseException as e:  # reported to the test, which fails on it
        results.put((repr(e), messages))
