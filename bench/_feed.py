"""Synthetic feed records shared by the benchmarks that fill a redis-server."""


def bar_records(rng, day, n):
    """n one-minute bar records of a stock on `day` (YYYYMMDD) from 09:31, as the feed writes them."""
    price, out = 12.0, []
    for i in range(n):
        minute = 9 * 60 + 31 + i
        o = round(price, 2)
        c = round(max(0.01, o + rng.uniform(-0.05, 0.05)), 2)
        out.append({
            "datetime": day * 1000000 + (minute // 60) * 10000 + (minute % 60) * 100, "trading_date": day,
            "open": o, "high": round(max(o, c) + 0.01, 2), "low": round(min(o, c) - 0.01, 2), "close": c,
            "volume": float(rng.randint(1000, 900000)), "total_turnover": round(rng.uniform(1e4, 1e7), 2),
            "limit_up": 13.2, "limit_down": 10.8, "prev_close": 12.0, "num_trades": rng.randint(10, 900),
        })
        price = c
    return out
