-- Home: every input is on the warehouse, so the warehouse runs it.
select region_name, count(*) as orders, sum(amount) as revenue
from {{ ref('customer_orders') }}
group by region_name
