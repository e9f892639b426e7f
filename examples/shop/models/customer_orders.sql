-- Federated: two SQLite tables joined with a seed of the warehouse.
select
    o.id as order_id,
    o.customer_id,
    c.name as customer_name,
    r.region_name,
    o.amount,
    o.ordered_at
from {{ source('app', 'orders') }} o
join {{ source('app', 'customers') }} c on c.id = o.customer_id
join {{ ref('regions') }} r on r.region_id = c.region_id
