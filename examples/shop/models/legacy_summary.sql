-- Remote pushdown: its input lives on the archive warehouse, so it is
-- rebuilt there.
{{ config(target='archive') }}
select customer_id, count(*) as orders, sum(amount) as amount
from {{ source('legacy', 'legacy_orders') }}
group by customer_id
