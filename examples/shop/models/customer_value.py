# Python model: runs against the local cache, its result goes to the warehouse.
def model(dbt, session):
    orders = dbt.ref("customer_orders")
    return orders.aggregate(
        "customer_id, count(*) as orders, sum(amount) as lifetime_value", "customer_id")
